#include "sim/boards/default_board.h"

#include "sim/boards/board_config.h"
#include "sim/world.h"

namespace sim {

// The built-in board is its board description, assembled like any board file; a protocol that
// comes later is installed by whoever drives the world (a test, or the tool's board script).
void BuildDefaultBoard(World &world, const BoardOptions &options) {
  BoardConfig config = DefaultBoardConfig();
  config.protocols.pointer_registration = options.pointer_registration;
  config.protocols.pcd = options.pcd;
  config.protocols.platform_settings = options.platform_settings;
  config.protocols.hii = options.hii;
  AssembleBoard(world, config);
}

}  // namespace sim

#include "sim/boards/default_board.h"

#include "sim/world.h"

namespace sim {

void BuildDefaultBoard(World &world, const BoardOptions &options) {
  AddDefaultFirmware(world, options);
}

}  // namespace sim

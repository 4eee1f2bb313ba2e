#include "sim/boards/default_board.h"

#include "sim/world.h"

namespace sim {

void BuildDefaultBoard(World &world, const BoardOptions &options) {
  AddDefaultFirmware(world, options);
  AddDefaultFlash(world, options);
  AddDefaultStrings(world, options);
  AddDefaultS3(world, options);
  AddDefaultServices(world, options);  // last: it gives every PCI function its PCI I/O handle
}

}  // namespace sim

/*
 * Marks the DXE services published and adds the pointer registration component for every arrival,
 * but installs it only for kAtLoad.
 */
#include "sim/boards/default_board.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/world.h"

namespace sim {

void AddDefaultFirmware(World &world, const BoardOptions &options) {
  world.firmware().SetDxeServicesPublished(true);
  auto &registration = world.AddComponent<PointerRegistrationProtocol>(world);
  if (options.pointer_registration == Arrival::kAtLoad) registration.Install();
}

}  // namespace sim

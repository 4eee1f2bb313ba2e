#include "sim/boards/default_board.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/world.h"

namespace sim {

void AddDefaultFirmware(World &world) {
  world.firmware().SetDxeServicesPublished(true);
  world.AddComponent<PointerRegistrationProtocol>(world).Install();
}

}  // namespace sim

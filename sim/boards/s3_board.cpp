// The S3 part of the built-in board: SMM with its base 2 protocol and SMRAM, SMM communication
// with the lock box handler behind it, and the USB EHCI function (8086:0F34) whose subsystem ID
// register opens only while bit 0 of its register 0x80 is set.
#include "sim/boards/default_board.h"
#include "sim/chipset/subsystem_id_function.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/world.h"

namespace sim {

void AddDefaultS3(World &world, const BoardOptions &) {
  world.AddComponent<SmmCore>(world).Install();
  world.AddComponent<SmmCommunication>(world).Install();
  world.AddComponent<LockBoxHandler>(world);

  world.AddPciFunction<SubsystemIdFunction>(PciAddress{0, 29, 0}, "USB EHCI", 0x8086, 0x0F34, 0x0C0320, 0x0E);
}

}  // namespace sim

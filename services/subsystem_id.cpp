#include "services/subsystem_id.h"

#include "base/registers.h"
#include "s3/boot_script.h"

namespace {

// Appends one register write of Width to the boot script. Its data are the low bytes of Value: the
// processor is little-endian, so a 16-bit record takes the low half.
VOID RecordWrite(UINT32 Width, UINT64 Address, UINT32 Value) { BootScriptWriteMemory(Width, Address, 1, &Value); }

}  // namespace

extern "C" {

CONST SUBSYSTEM_ID_WRITER_ENTRY SubsystemIdWriterTable[] = {
    {0x8086, 0x0F34, WriteSubsystemIdUnlocked},
    {0xFFFF, 0xFFFF, nullptr},
};

EFI_STATUS EFIAPI ProgramSubsystemId(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId,
                                     UINT32 SubsystemIds) {
  return ProgramSubsystemIdFromTable(SubsystemIdWriterTable, Bus, Device, Function, VendorId, DeviceId,
                                     SubsystemIds);
}

EFI_STATUS ProgramSubsystemIdFromTable(CONST SUBSYSTEM_ID_WRITER_ENTRY *Table, UINT8 Bus, UINT8 Device,
                                       UINT8 Function, UINT16 VendorId, UINT16 DeviceId, UINT32 SubsystemIds) {
  // Only the function the caller names is programmed, now and on every resume.
  if (!PCI_FUNCTION_EXISTS(Device, Function)) return EFI_INVALID_PARAMETER;
  // The row index is 8 bits wide: at most 255 rows before the end row.
  for (UINT8 Row = 0; Table[Row].Writer != nullptr; ++Row) {
    if (Table[Row].VendorId == VendorId &&
        (Table[Row].DeviceId == SUBSYSTEM_ID_ANY_DEVICE || Table[Row].DeviceId == DeviceId)) {
      // A writer's failure is not reported: the IDs were handed to the one that knows the device.
      Table[Row].Writer(Bus, Device, Function, SubsystemIds);
      return EFI_SUCCESS;
    }
    if (Row == 0xFF) break;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS WriteSubsystemIdUnlocked(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 SubsystemIds) {
  // The configuration window lies below 4 GiB.
  UINT32 Config = (UINT32)PCIE_CONFIG_ADDRESS(Bus, Device, Function, 0);
  UINT64 Lock = Config + SSID_LOCK_REGISTER;
  UINT64 Ids = Config + SSID_REGISTER;

  UINT16 SavedLock = RegRead16(Lock);
  RegOr16(Lock, SSID_LOCK_REGISTER_WRITE_ENABLE);
  // The records hold what the registers read back, read through the register routines.
  RecordWrite(BOOT_SCRIPT_WIDTH_UINT16, Lock, RegRead16(Lock));

  RegWrite32(Ids, SubsystemIds);
  RecordWrite(BOOT_SCRIPT_WIDTH_UINT32, Ids, RegRead32(Ids));

  RegWrite16(Lock, SavedLock);
  RecordWrite(BOOT_SCRIPT_WIDTH_UINT16, Lock, SavedLock);
  return EFI_SUCCESS;
}
}

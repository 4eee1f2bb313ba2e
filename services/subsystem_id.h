// Subsystem ID programming (chipset services slot 5): PCI functions whose subsystem ID register
// needs a device-specific sequence, each write recorded in the S3 boot script.
#pragma once

#include "platform/uefi/base_types.h"

// Function 8086:0F34: register 0x80 bit 0 opens the subsystem ID register at 0x2C for writes.
#define SSID_LOCK_REGISTER 0x80u
#define SSID_LOCK_REGISTER_WRITE_ENABLE 0x0001u  // [0]
#define SSID_REGISTER 0x2Cu  // [15:0] subsystem vendor ID, [31:16] subsystem ID

#define SUBSYSTEM_ID_ANY_DEVICE 0xFFFFu

typedef EFI_STATUS (*SUBSYSTEM_ID_WRITER)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 SubsystemIds);

struct SUBSYSTEM_ID_WRITER_ENTRY {
  UINT16 VendorId;
  UINT16 DeviceId;  // SUBSYSTEM_ID_ANY_DEVICE matches every device of the vendor
  SUBSYSTEM_ID_WRITER Writer;  // null ends the table
};
static_assert(sizeof(SUBSYSTEM_ID_WRITER_ENTRY) == 16);
static_assert(offsetof(SUBSYSTEM_ID_WRITER_ENTRY, DeviceId) == 2);
static_assert(offsetof(SUBSYSTEM_ID_WRITER_ENTRY, Writer) == 8);

extern "C" {
extern CONST SUBSYSTEM_ID_WRITER_ENTRY SubsystemIdWriterTable[];

EFI_STATUS EFIAPI ProgramSubsystemId(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId, UINT16 DeviceId,
                                     UINT32 SubsystemIds);
// The search behind ProgramSubsystemId, over any writer table: EFI_SUCCESS once a writer was called,
// EFI_INVALID_PARAMETER with nothing touched for a device above 31 or a function above 7.
EFI_STATUS ProgramSubsystemIdFromTable(CONST SUBSYSTEM_ID_WRITER_ENTRY *Table, UINT8 Bus, UINT8 Device,
                                       UINT8 Function, UINT16 VendorId, UINT16 DeviceId, UINT32 SubsystemIds);
EFI_STATUS WriteSubsystemIdUnlocked(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 SubsystemIds);
}

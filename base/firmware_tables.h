// Firmware tables recorded by the image entry and read by every part of the driver. The firmware
// owns what they point to.
#pragma once

#include "platform/protocols/dxe_services.h"
#include "platform/uefi/system_table.h"

extern "C" {
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_DXE_SERVICES *mDxeServices;  // null when the configuration table has no DXE services entry
}

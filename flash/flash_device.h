// The flash device table: one record per flash part the driver knows, tried in search order at load
// until one identifies the part the firmware lives in.
#pragma once

#include "platform/protocols/flash_device.h"

extern "C" {
// The built-in table, in search order. Writable: identification rewrites the generic record, and
// the pointer registration protocol may rewrite every registered pointer.
extern FLASH_DEVICE mFlashDevices[FLASH_DEVICE_COUNT];
extern SPI_FLASH_INFO mSpiFlashInfo[SPI_FLASH_INFO_COUNT];
extern FLASH_COMMAND_ADDRESSES mFlashCommandAddressesA;
extern FLASH_COMMAND_ADDRESSES mFlashCommandAddressesB;
extern FLASH_COMMAND_ADDRESSES mFlashCommandAddressesC;
extern FLASH_DEVICE *mFlashDeviceList[FLASH_DEVICE_COUNT];

// The record under trial during the search, then the identified one.
extern FLASH_DEVICE *mCurrentFlashDevice;

EFI_STATUS InitializeFlashDevice(VOID);
// The platform's hook: offered the list and its count by reference. EFI_SUCCESS means the platform
// did all that is needed; any other status lets the driver go on with what the hook left.
EFI_STATUS CustomizeFlashDeviceTable(FLASH_DEVICE ***List, UINTN *Count);
UINTN GetFlashDeviceCount(VOID);
EFI_STATUS SearchFlashDevice(FLASH_DEVICE **List, UINTN Count);
EFI_STATUS IdentifyFlashDevice(VOID);
EFI_STATUS IdentifyLpcFlash(FLASH_DEVICE *Device);
EFI_STATUS IdentifyFwhFlash(FLASH_DEVICE *Device);
}

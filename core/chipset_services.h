// The chipset services protocol and the other protocols the driver entry installs on the image
// handle.
#pragma once

#include "platform/protocols/chipset_services.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/driver_supported_efi_version.h"
#include "platform/uefi/system_table.h"

#define CHIPSET_SERVICES_TABLE_SIZE 112u
#define DRIVER_SUPPORTED_EFI_VERSION 0x0002001Eu  // UEFI 2.3

extern "C" {
extern CHIPSET_SERVICES_PROTOCOL *mChipsetServices;
extern BOOLEAN mDriverVersionInstalled;  // the version record went onto the image handle
extern BOOLEAN mNameProtocolsInstalled;  // so did both component name protocols
extern CONST EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL mDriverSupportedEfiVersion;

EFI_STATUS ChipsetServicesEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ChipsetServicesUnload(EFI_HANDLE ImageHandle);
}

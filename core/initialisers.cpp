#include "core/initialisers.h"

#include "base/configuration_table.h"
#include "base/firmware_tables.h"
#include "flash/flash_device.h"
#include "flash/spi_controller.h"
#include "platform/guids.h"
#include "s3/boot_script.h"
#include "s3/pointer_registration.h"
#include "strings/hii_registration.h"
#include "timing/tsc_frequency.h"

namespace {

EFI_STATUS RecordServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

// Null when the configuration table has no DXE services entry.
EFI_STATUS LocateDxeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return FindConfigurationTable(&gEfiDxeServicesTableGuid, (VOID **)&mDxeServices);
}

}  // namespace

extern "C" {

CONST INITIALISER_ENTRY mInitialisers[] = {
    {"ServiceTables", RecordServiceTables},
    {"PointerRegistrationInit", PointerRegistrationInit},
    {"DxeServices", LocateDxeServices},
    {"InitializeTscFrequency", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return InitializeTscFrequency(); }},
    {"SpiInitialize", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return SpiInitialize(); }},
    {"LocateHiiProtocols", LocateHiiProtocols},
    {"InitializeFlashDevice", [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return InitializeFlashDevice(); }},
    {"RegisterStringPackagesA", RegisterStringPackagesA},
    {"RegisterStringPackagesB", RegisterStringPackagesB},
    {"BootScriptInit", BootScriptInit},
};
}

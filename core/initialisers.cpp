/*
 * Builds the table that ImageEntryPoint walks at load, giving each step one signature so that a
 * single loop can run and trace them. Every step gets the same two arguments, so what one finds
 * reaches others through globals. The service table pointers are stored first, and code up to the
 * unload handler reads them from there.
 */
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

// mDxeServices stays null when the configuration table has no DXE services entry.
EFI_STATUS LocateDxeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return FindConfigurationTable(&gEfiDxeServicesTableGuid, (VOID **)&mDxeServices);
}

// The initialisers that take no arguments, in the table's form.
EFI_STATUS RunInitializeTscFrequency(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeTscFrequency();
}
EFI_STATUS RunSpiInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return SpiInitialize(); }
EFI_STATUS RunInitializeFlashDevice(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return InitializeFlashDevice();
}

}  // namespace

extern "C" {

// Order matters: PointerRegistrationInit precedes InitializeFlashDevice, which registers pointers,
// and LocateHiiProtocols precedes both string package registrations. The header declares this
// array with INITIALISER_COUNT elements, so adding an entry without raising that count does not
// compile.
CONST INITIALISER_ENTRY mInitialisers[] = {
    {"ServiceTables", RecordServiceTables},
    {"PointerRegistrationInit", PointerRegistrationInit},
    {"DxeServices", LocateDxeServices},
    {"InitializeTscFrequency", RunInitializeTscFrequency},
    {"SpiInitialize", RunSpiInitialize},
    {"LocateHiiProtocols", LocateHiiProtocols},
    {"InitializeFlashDevice", RunInitializeFlashDevice},
    {"RegisterStringPackagesA", RegisterStringPackagesA},
    {"RegisterStringPackagesB", RegisterStringPackagesB},
    {"BootScriptInit", BootScriptInit},
};
}

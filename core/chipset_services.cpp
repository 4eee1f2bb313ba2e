#include "core/chipset_services.h"

#include "base/firmware_tables.h"
#include "base/pool.h"
#include "core/driver_name.h"
#include "platform/guids.h"
#include "services/flash_regions.h"
#include "services/irq_routing.h"
#include "services/pci_policy.h"
#include "services/sata_port_reset.h"
#include "services/subsystem_id.h"

extern "C" {

CHIPSET_SERVICES_PROTOCOL *mChipsetServices;
BOOLEAN mDriverVersionInstalled;
BOOLEAN mNameProtocolsInstalled;

CONST EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL mDriverSupportedEfiVersion = {
    .Length = sizeof(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL),
    .FirmwareVersion = DRIVER_SUPPORTED_EFI_VERSION,
};
}

namespace {

VOID *Interface(CONST VOID *Constant) { return const_cast<VOID *>(Constant); }

// One GUID and its interface in the list UninstallMultipleProtocolInterfaces takes.
struct PROTOCOL_PAIR {
  CONST EFI_GUID *Guid;
  VOID *Interface;
};

// The component name and version interfaces live in the image's constant data and the services
// table in its pool: once the image is gone they would dangle on the handle. Every path that gives
// up the image takes all of those on the handle off it in one call, which the firmware carries out
// whole or not at all, so a refusal leaves the driver as it was. Only what is installed is named:
// a call naming a protocol the handle lacks fails whole and would keep the image for ever.
EFI_STATUS WithdrawProtocols(EFI_HANDLE ImageHandle, BOOLEAN WithServices) {
  PROTOCOL_PAIR Pair[4];
  PROTOCOL_PAIR *Next = Pair;
  if (mDriverVersionInstalled) {
    *Next++ = {&gEfiDriverSupportedEfiVersionProtocolGuid, Interface(&mDriverSupportedEfiVersion)};
  }
  if (WithServices) *Next++ = {&gChipsetServicesProtocolGuid, mChipsetServices};
  if (mNameProtocolsInstalled) {
    *Next++ = {&gEfiComponentNameProtocolGuid, Interface(&mComponentName)};
    *Next++ = {&gEfiComponentName2ProtocolGuid, Interface(&mComponentName2)};
  }
  if (Next == Pair) return EFI_SUCCESS;
  // The list ends at the first null GUID.
  while (Next != Pair + 4) *Next++ = {};
  EFI_STATUS Status = mBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, Pair[0].Guid, Pair[0].Interface, Pair[1].Guid, Pair[1].Interface, Pair[2].Guid, Pair[2].Interface,
      Pair[3].Guid, Pair[3].Interface, nullptr);
  if (EFI_ERROR(Status)) return Status;
  mDriverVersionInstalled = FALSE;
  mNameProtocolsInstalled = FALSE;
  return EFI_SUCCESS;
}

VOID FillServiceSlots(CHIPSET_SERVICES_PROTOCOL *Table) {
  Table->Size = CHIPSET_SERVICES_TABLE_SIZE;
  Table->SataPortReset = SataPortReset;
  Table->ProgramSubsystemId = ProgramSubsystemId;
  Table->QueryPciControllerPolicy = QueryPciControllerPolicy;
  Table->QueryPciFunctionPolicy = QueryPciFunctionPolicy;
  Table->GetIrqRoutingInformation = GetIrqRoutingInformation;
  Table->GetFlashRegionTable = GetFlashRegionTable;
  Table->BuildFlashRegionList = BuildFlashRegionList;
}

}  // namespace

extern "C" {

EFI_STATUS ChipsetServicesEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = mBootServices;
  mNameProtocolsInstalled = !EFI_ERROR(BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiComponentNameProtocolGuid, Interface(&mComponentName), &gEfiComponentName2ProtocolGuid,
      Interface(&mComponentName2), nullptr));
  // Remembered, so the unload withdraws the version record only when it is there: a withdrawal
  // that names a protocol the handle lacks fails whole and would keep the image for ever.
  mDriverVersionInstalled = !EFI_ERROR(BootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDriverSupportedEfiVersionProtocolGuid, Interface(&mDriverSupportedEfiVersion), nullptr));

  CHIPSET_SERVICES_PROTOCOL *Table = (CHIPSET_SERVICES_PROTOCOL *)PoolAllocateZeroed(CHIPSET_SERVICES_TABLE_SIZE);
  EFI_STATUS Status;
  if (Table == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    FillServiceSlots(Table);
    Status = BootServices->InstallProtocolInterface(&ImageHandle, &gChipsetServicesProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Table);
    if (EFI_ERROR(Status)) {
      PoolRelease(Table);
    } else {
      mChipsetServices = Table;
      return EFI_SUCCESS;
    }
  }

  // The entry fails and the firmware discards the image: withdraw what points into it.
  WithdrawProtocols(ImageHandle, FALSE);
  return Status;
}

EFI_STATUS ChipsetServicesUnload(EFI_HANDLE ImageHandle) {
  // Refused, the driver stays whole: every protocol installed, the table allocated, the status
  // passed on so the firmware keeps the image.
  EFI_STATUS Status = WithdrawProtocols(ImageHandle, TRUE);
  if (EFI_ERROR(Status)) return Status;
  PoolRelease(mChipsetServices);
  mChipsetServices = nullptr;
  return EFI_SUCCESS;
}
}

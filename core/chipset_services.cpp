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

// The component name and version interfaces live in the image's constant data and the services
// table in its pool: once the image is gone they would dangle on the handle. Every path that gives
// up the image takes all of those on the handle off it in one call, which the firmware carries out
// whole or not at all, so a refusal leaves the driver as it was. Only what is installed is named:
// a call naming a protocol the handle lacks fails whole and would keep the image for ever.
EFI_STATUS WithdrawProtocols(EFI_HANDLE ImageHandle, BOOLEAN WithServices) {
  // The arguments UninstallMultipleProtocolInterfaces takes: GUID, interface, GUID, ...
  VOID *List[8];
  VOID **Next = List;
  if (mDriverVersionInstalled) {
    *Next++ = Interface(&gEfiDriverSupportedEfiVersionProtocolGuid);
    *Next++ = Interface(&mDriverSupportedEfiVersion);
  }
  if (WithServices) {
    *Next++ = Interface(&gChipsetServicesProtocolGuid);
    *Next++ = mChipsetServices;
  }
  if (mNameProtocolsInstalled) {
    *Next++ = Interface(&gEfiComponentNameProtocolGuid);
    *Next++ = Interface(&mComponentName);
    *Next++ = Interface(&gEfiComponentName2ProtocolGuid);
    *Next++ = Interface(&mComponentName2);
  }
  if (Next == List) return EFI_SUCCESS;
  // The list ends at the first null GUID.
  while (Next != List + 8) *Next++ = nullptr;
  EFI_STATUS Status = mBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, List[0], List[1], List[2], List[3], List[4], List[5], List[6], List[7], nullptr);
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

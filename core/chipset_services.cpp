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

// The component name and version interfaces live in the image's constant data: once the image is
// gone they would dangle on the handle, so every path that gives up the image removes them.
VOID UninstallNameProtocols(EFI_HANDLE ImageHandle) {
  mBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiComponentNameProtocolGuid, Interface(&mComponentName), &gEfiComponentName2ProtocolGuid,
      Interface(&mComponentName2), nullptr);
}

// Takes the chipset services and whatever else of the image's interfaces the entry put on the
// handle off it in one call, which succeeds whole or changes nothing: the image must never be
// discarded with a protocol still pointing into it, nor half withdrawn.
EFI_STATUS WithdrawProtocols(EFI_HANDLE ImageHandle) {
  CONST EFI_GUID *Version = &gEfiDriverSupportedEfiVersionProtocolGuid;
  CONST EFI_GUID *Name = &gEfiComponentNameProtocolGuid;
  CONST EFI_GUID *Name2 = &gEfiComponentName2ProtocolGuid;
  VOID *VersionRecord = Interface(&mDriverSupportedEfiVersion);
  VOID *NameInstance = Interface(&mComponentName);
  VOID *Name2Instance = Interface(&mComponentName2);
  EFI_BOOT_SERVICES *Bs = mBootServices;
  if (mDriverVersionInstalled && mNameProtocolsInstalled) {
    return Bs->UninstallMultipleProtocolInterfaces(ImageHandle, Version, VersionRecord, &gChipsetServicesProtocolGuid,
                                                   mChipsetServices, Name, NameInstance, Name2, Name2Instance, nullptr);
  }
  if (mDriverVersionInstalled) {
    return Bs->UninstallMultipleProtocolInterfaces(ImageHandle, Version, VersionRecord, &gChipsetServicesProtocolGuid,
                                                   mChipsetServices, nullptr);
  }
  if (mNameProtocolsInstalled) {
    return Bs->UninstallMultipleProtocolInterfaces(ImageHandle, &gChipsetServicesProtocolGuid, mChipsetServices, Name,
                                                   NameInstance, Name2, Name2Instance, nullptr);
  }
  return Bs->UninstallMultipleProtocolInterfaces(ImageHandle, &gChipsetServicesProtocolGuid, mChipsetServices,
                                                 nullptr);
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
  mNameProtocolsInstalled = !EFI_ERROR(mBootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiComponentNameProtocolGuid, Interface(&mComponentName), &gEfiComponentName2ProtocolGuid,
      Interface(&mComponentName2), nullptr));
  // Remembered, so the unload withdraws the version record only when it is there: a withdrawal
  // that names a protocol the handle lacks fails whole and would keep the image for ever.
  mDriverVersionInstalled = !EFI_ERROR(mBootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDriverSupportedEfiVersionProtocolGuid, Interface(&mDriverSupportedEfiVersion), nullptr));

  CHIPSET_SERVICES_PROTOCOL *Table = (CHIPSET_SERVICES_PROTOCOL *)PoolAllocateZeroed(CHIPSET_SERVICES_TABLE_SIZE);
  EFI_STATUS Status;
  if (Table == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    FillServiceSlots(Table);
    Status = mBootServices->InstallProtocolInterface(&ImageHandle, &gChipsetServicesProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, Table);
    if (EFI_ERROR(Status)) {
      PoolRelease(Table);
    } else {
      mChipsetServices = Table;
      return EFI_SUCCESS;
    }
  }

  // The entry fails and the firmware discards the image: withdraw what points into it.
  mBootServices->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDriverSupportedEfiVersionProtocolGuid,
                                                     Interface(&mDriverSupportedEfiVersion), nullptr);
  UninstallNameProtocols(ImageHandle);
  return Status;
}

EFI_STATUS ChipsetServicesUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = WithdrawProtocols(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  PoolRelease(mChipsetServices);
  mChipsetServices = nullptr;
  mDriverVersionInstalled = FALSE;
  mNameProtocolsInstalled = FALSE;
  return EFI_SUCCESS;
}
}

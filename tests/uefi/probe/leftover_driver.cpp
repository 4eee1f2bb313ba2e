// A boot service driver of the probe's own whose unload leaves a protocol on its image handle:
// with it the probe shows what a firmware does with a handle that still carries a protocol after
// a successful Unload. The interface lives in pool memory, so nothing points into the freed image.
#include "platform/protocols/loaded_image.h"
#include "tests/uefi/probe/leftover.h"

namespace {

EFI_STATUS EFIAPI LeftoverUnload(EFI_HANDLE ImageHandle) { return EFI_SUCCESS; }

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Self);
  if (EFI_ERROR(Status)) return Status;
  UINT64 *Interface = nullptr;
  Status = Boot->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Interface);
  if (EFI_ERROR(Status)) return Status;
  *Interface = kLeftoverMarker;
  Status = Boot->InstallProtocolInterface(&ImageHandle, &kLeftoverProtocolGuid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) return Status;
  Self->Unload = LeftoverUnload;
  return EFI_SUCCESS;
}

/*
 * Finds where the driver's image lies through the single handle carrying its protocol; no such
 * handle, or more than one, makes it fail and leaves both outputs at 0.
 */
#include "platform/protocols/chipset_services.h"
#include "tests/uefi/platform/platform_record.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

BOOLEAN FindDriverImage(UINT64 *Base, UINT64 *Size) {
  EFI_HANDLE Handle = nullptr;
  UINTN HandleSize = sizeof(Handle);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  *Base = *Size = 0;
  if (EFI_ERROR(gBoot->LocateHandle(ByProtocol, &gChipsetServicesProtocolGuid, nullptr, &HandleSize, &Handle)) ||
      EFI_ERROR(gBoot->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image))) {
    return FALSE;
  }
  *Base = (UINT64)(UINTN)Image->ImageBase;
  *Size = Image->ImageSize;
  return *Base != 0 && *Size != 0;
}

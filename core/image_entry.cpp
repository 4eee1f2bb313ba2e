#include "core/image_entry.h"

#include "base/firmware_tables.h"
#include "core/chipset_services.h"
#include "core/initialisers.h"
#include "platform/guids.h"
#include "platform/hardware.h"
#include "platform/protocols/loaded_image.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"
#include "s3/pointer_registration.h"

extern "C" {

volatile CONST UINT32 MinimumSystemTableRevision = TOLVANE_MINIMUM_SYSTEM_TABLE_REVISION;
volatile CONST UINT8 UnloadImageCount = TOLVANE_UNLOAD_IMAGE_COUNT;

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A minimum of 0 switches the check off: no revision is below it.
  if (SystemTable->Hdr.Revision < MinimumSystemTableRevision) return EFI_INCOMPATIBLE_VERSION;

  // No initialiser's status stops the sequence: each leaves its own facility in a defined state.
  // The table is never empty, so the loop tests for its end after each one.
  static_assert(INITIALISER_COUNT > 0);
  CONST INITIALISER_ENTRY *Initialiser = mInitialisers;
  do {
    HwTraceStep(Initialiser->Name, 0, 0);
    EFI_STATUS Status = Initialiser->Run(ImageHandle, SystemTable);
    HwTraceStep(Initialiser->Name, 1, Status);
  } while (++Initialiser != mInitialisers + INITIALISER_COUNT);

  // Loaded in SMM, the image publishes nothing: code outside SMM cannot run SMRAM code once SMRAM
  // is closed, so a protocol or an unload handler of this copy could only crash its caller. What
  // such a copy is for, the boot script's takeover at SMM ready-to-lock, its initialiser set up.
  if (mSmst != nullptr) return EFI_SUCCESS;

  if (UnloadImageCount != 0) {
    EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
    EFI_STATUS Status =
        mBootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&LoadedImage);
    if (!EFI_ERROR(Status) && LoadedImage != nullptr) LoadedImage->Unload = ImageUnloadHandler;
  }

  EFI_STATUS Status = ChipsetServicesEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    PointerRegistrationUnload(ImageHandle, SystemTable);
    BootScriptUnload();
  }
  return Status;
}

EFI_STATUS EFIAPI ImageUnloadHandler(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = ChipsetServicesUnload(ImageHandle);
  if (!EFI_ERROR(Status)) {
    PointerRegistrationUnload(ImageHandle, mSystemTable);
    BootScriptUnload();
  }
  return Status;
}
}

// The image entry point and the unload handler.
#pragma once

#include "platform/uefi/system_table.h"

// Lowest accepted system table revision; 0 switches the check off.
#ifndef TOLVANE_MINIMUM_SYSTEM_TABLE_REVISION
#define TOLVANE_MINIMUM_SYSTEM_TABLE_REVISION 0
#endif
// Non-zero: the image installs its unload handler.
#ifndef TOLVANE_UNLOAD_IMAGE_COUNT
#define TOLVANE_UNLOAD_IMAGE_COUNT 1
#endif

extern "C" {
// Build-time constants are data the code reads at run time (volatile, so no compiler folds them
// into the code): a board patches the value in the built image and the driver follows it.
extern volatile CONST UINT32 MinimumSystemTableRevision;
extern volatile CONST UINT8 UnloadImageCount;

EFI_STATUS EFIAPI ImageEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ImageUnloadHandler(EFI_HANDLE ImageHandle);
}

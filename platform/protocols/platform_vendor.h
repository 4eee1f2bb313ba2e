// Vendor protocols of this platform that the driver locates by GUID.
#pragma once

#include "platform/uefi/base_types.h"

// Pointer registration protocol: a driver hands it the address of each module variable that holds a
// pointer. Slots 0 and 1 are never called by this driver.
typedef VOID *POINTER_REGISTRATION_SERVICE;
struct POINTER_REGISTRATION_PROTOCOL {
  POINTER_REGISTRATION_SERVICE Slot0;
  POINTER_REGISTRATION_SERVICE Slot1;
  EFI_STATUS(EFIAPI *Register)(VOID *PointerAddress);
  EFI_STATUS(EFIAPI *Deregister)(VOID *PointerAddress);
};
static_assert(offsetof(POINTER_REGISTRATION_PROTOCOL, Register) == 16);
static_assert(offsetof(POINTER_REGISTRATION_PROTOCOL, Deregister) == 24);

// Platform settings protocol: its second field points at the block of platform setting bytes.
struct PLATFORM_SETTINGS_PROTOCOL {
  UINTN Revision;
  UINT8 *Settings;
};
static_assert(offsetof(PLATFORM_SETTINGS_PROTOCOL, Settings) == 8);

// EFI_COMPONENT_NAME_PROTOCOL (ISO 639-2 languages) and EFI_COMPONENT_NAME2_PROTOCOL (RFC 4646).
// Both share one layout; the driver installs one instance of each.
#pragma once

#include "platform/uefi/base_types.h"

// Declared early because the function types below take a pointer to the protocol that contains
// them.
struct EFI_COMPONENT_NAME_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_DRIVER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                              CHAR8 *Language, CHAR16 **DriverName);
// ChildHandle narrows the question to one child; a null value asks about the controller itself.
typedef EFI_STATUS(EFIAPI *EFI_COMPONENT_NAME_GET_CONTROLLER_NAME)(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                                  EFI_HANDLE ControllerHandle,
                                                                  EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                                  CHAR16 **ControllerName);

struct EFI_COMPONENT_NAME_PROTOCOL {
  EFI_COMPONENT_NAME_GET_DRIVER_NAME GetDriverName;
  EFI_COMPONENT_NAME_GET_CONTROLLER_NAME GetControllerName;
  // The format depends on the protocol: ISO 639-2 codes run together in threes, as in "engfra",
  // while RFC 4646 tags are separated by semicolons, as in "en;fr".
  CONST CHAR8 *SupportedLanguages;
};
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, GetControllerName) == 8);
static_assert(offsetof(EFI_COMPONENT_NAME_PROTOCOL, SupportedLanguages) == 16);
static_assert(sizeof(EFI_COMPONENT_NAME_PROTOCOL) == 24);

// An alias, not a new type, so the compiler cannot tell the two instances apart.
typedef EFI_COMPONENT_NAME_PROTOCOL EFI_COMPONENT_NAME2_PROTOCOL;

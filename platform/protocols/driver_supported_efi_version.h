// EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL.
#pragma once

#include "platform/uefi/base_types.h"

struct EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL {
  // Size of the whole structure in bytes.
  UINT32 Length;
  // Major version in the upper 16 bits, minor in the lower: 2.31 is 0x0002001F.
  UINT32 FirmwareVersion;
};
static_assert(offsetof(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL, FirmwareVersion) == 4);
static_assert(sizeof(EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL) == 8);

// Unaligned little-endian loads and stores, GUIDs, short ASCII strings and 64-bit arithmetic.
#pragma once

#include "platform/uefi/base_types.h"

extern "C" {
UINT32 LoadLe24(CONST VOID *Address);
UINT64 LoadLe64(CONST VOID *Address);
UINT64 StoreLe64(VOID *Address, UINT64 Value);
EFI_GUID *GuidCopy(EFI_GUID *Destination, CONST EFI_GUID *Source);
BOOLEAN GuidEqual(CONST EFI_GUID *First, CONST EFI_GUID *Second);
UINT64 AsciiSize(CONST CHAR8 *String);
INT64 AsciiCompareN(CONST CHAR8 *First, CONST CHAR8 *Second, UINT64 Count);
UINT64 Multiply64x32(UINT64 Multiplicand, UINT32 Multiplier);
}

// Block copies, comparisons and fills.
#pragma once

#include "platform/uefi/base_types.h"

extern "C" {
VOID *MemoryCopy(VOID *Destination, CONST VOID *Source, UINT64 Length);
// Returns the difference of the first unequal bytes, taken as unsigned.
INT64 MemoryCompare(CONST VOID *Left, CONST VOID *Right, UINT64 Length);
VOID *MemoryZero(VOID *Buffer, UINT64 Length);
// Length comes before Value, unlike in memset.
VOID *MemoryFill(VOID *Buffer, UINT64 Length, UINT8 Value);
}

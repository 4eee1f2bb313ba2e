// Boot-services pool allocation. A failed allocation is a null pointer.
#pragma once

#include "platform/uefi/system_table.h"

extern "C" {
VOID *PoolAllocateOfType(EFI_MEMORY_TYPE PoolType, UINT64 Size);
VOID *PoolAllocateZeroed(UINT64 Size);
VOID *PoolAllocateCopy(UINT64 Size, CONST VOID *Source);
VOID PoolRelease(VOID *Block);
}

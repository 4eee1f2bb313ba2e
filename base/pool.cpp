/*
 * Wraps the boot services' pool calls, so mBootServices must be set first; the zeroed and copied
 * forms fill the block only after a successful allocation.
 */
#include "base/pool.h"

#include "base/firmware_tables.h"
#include "base/memory.h"

extern "C" {

VOID *PoolAllocateOfType(EFI_MEMORY_TYPE PoolType, UINT64 Size) {
  VOID *Block = nullptr;
  EFI_STATUS Status = mBootServices->AllocatePool(PoolType, Size, &Block);
  // The status decides: whatever a failed call left in Block is dropped.
  return EFI_ERROR(Status) ? nullptr : Block;
}

VOID *PoolAllocateZeroed(UINT64 Size) {
  VOID *Block = PoolAllocateOfType(EfiBootServicesData, Size);
  return Block == nullptr ? nullptr : MemoryZero(Block, Size);
}

VOID *PoolAllocateCopy(UINT64 Size, CONST VOID *Source) {
  VOID *Block = PoolAllocateOfType(EfiBootServicesData, Size);
  return Block == nullptr ? nullptr : MemoryCopy(Block, Source, Size);
}

VOID PoolRelease(VOID *Block) { mBootServices->FreePool(Block); }
}

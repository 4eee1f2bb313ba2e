/*
 * Answers two queries about flash layout: one hands out pointers into a shared constant table, the
 * other fills a fresh pool allocation on each call and lets the platform hook alter it before
 * returning.
 */
#include "services/flash_regions.h"

#include "base/pool.h"

extern "C" {

// The two regions adjoin and end at 4 GiB: 0xFFF80000 + 0x50000 = 0xFFFD0000, and 0xFFFD0000 +
// 0x30000 = 0x100000000.
CONST FLASH_REGION_TABLE mFlashRegionTable = {
    .Regions = {{.Base = 0xFFF80000, .Length = 0x50000}, {.Base = 0xFFFD0000, .Length = 0x30000}},
    .Block = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

volatile CONST UINT32 FlashListRegion0Base = FLASH_LIST_REGION0_BASE;
volatile CONST UINT32 FlashListRegion0Length = FLASH_LIST_REGION0_LENGTH;
volatile CONST UINT32 FlashListRegion1Base = FLASH_LIST_REGION1_BASE;
volatile CONST UINT32 FlashListRegion1Length = FLASH_LIST_REGION1_LENGTH;

// The results point into constant data, so callers must neither write through them nor free them.
EFI_STATUS EFIAPI GetFlashRegionTable(VOID **Table, UINT64 *Count, VOID **Block) {
  // A caller that leaves out a result would have the service write through null.
  if (Table == nullptr || Count == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  *Table = const_cast<FLASH_REGION *>(mFlashRegionTable.Regions);
  *Count = FLASH_REGION_COUNT;
  *Block = const_cast<UINT8 *>(mFlashRegionTable.Block);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildFlashRegionList(VOID **List, UINT8 *Count) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  if (Count == nullptr) return EFI_INVALID_PARAMETER;

  FLASH_REGION32 *Regions = (FLASH_REGION32 *)PoolAllocateZeroed(FLASH_REGION_COUNT * sizeof(FLASH_REGION32));
  if (Regions == nullptr) return EFI_OUT_OF_RESOURCES;
  *List = Regions;
  Regions[0].Base = FlashListRegion0Base;
  Regions[0].Length = FlashListRegion0Length;
  Regions[1].Base = FlashListRegion1Base;
  Regions[1].Length = FlashListRegion1Length;
  *Count = FLASH_REGION_COUNT;

  // The hook's status must stay ignored: the default hook returns EFI_UNSUPPORTED, which would
  // turn a finished list into a failure.
  FlashRegionCustomizationHook(List, Count);
  return EFI_SUCCESS;
}
}

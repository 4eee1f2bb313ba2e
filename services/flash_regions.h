// Where regions of the firmware flash lie in the memory-mapped flash window below 4 GiB (slots 12
// and 13 of the chipset services protocol).
#pragma once

#include "platform/protocols/flash_regions.h"

// Build-time constants of the region list; the product values are the defaults.
#ifndef FLASH_LIST_REGION0_BASE
#define FLASH_LIST_REGION0_BASE 0xFFD30000u
#endif
#ifndef FLASH_LIST_REGION0_LENGTH
#define FLASH_LIST_REGION0_LENGTH 0x250000u
#endif
#ifndef FLASH_LIST_REGION1_BASE
#define FLASH_LIST_REGION1_BASE 0xFFFD0000u
#endif
#ifndef FLASH_LIST_REGION1_LENGTH
#define FLASH_LIST_REGION1_LENGTH 0x30000u
#endif

extern "C" {
extern CONST FLASH_REGION_TABLE mFlashRegionTable;
// The regions BuildFlashRegionList hands out: build-time constants, read at run time.
extern volatile CONST UINT32 FlashListRegion0Base;
extern volatile CONST UINT32 FlashListRegion0Length;
extern volatile CONST UINT32 FlashListRegion1Base;
extern volatile CONST UINT32 FlashListRegion1Length;

EFI_STATUS EFIAPI GetFlashRegionTable(VOID **Table, UINT64 *Count, VOID **Block);
EFI_STATUS EFIAPI BuildFlashRegionList(VOID **List, UINT8 *Count);

// Platform customisation: may replace or change the list and the count. Its status is not looked
// at. The product hook changes nothing.
EFI_STATUS FlashRegionCustomizationHook(VOID **List, UINT8 *Count);
}

// The flash region records as the chipset services protocol hands them out (slots 12 and 13):
// where regions of the firmware flash lie in the memory-mapped flash window below 4 GiB.
#pragma once

#include "platform/uefi/base_types.h"

#define FLASH_REGION_COUNT 2u

// An entry of the constant region table.
struct FLASH_REGION {
  UINT64 Base;
  UINT64 Length;
};
static_assert(sizeof(FLASH_REGION) == 16);
static_assert(offsetof(FLASH_REGION, Length) == 8);

// An entry of the region list built on each call.
struct FLASH_REGION32 {
  UINT32 Base;
  UINT32 Length;
};
static_assert(sizeof(FLASH_REGION32) == 8);
static_assert(offsetof(FLASH_REGION32, Length) == 4);

// The region table and, directly behind it in the same constant data, the all-0xFF block that the
// third out-parameter of GetFlashRegionTable points at.
struct FLASH_REGION_TABLE {
  FLASH_REGION Regions[FLASH_REGION_COUNT];
  UINT8 Block[16];
};
static_assert(offsetof(FLASH_REGION_TABLE, Block) == 32);
static_assert(sizeof(FLASH_REGION_TABLE) == 48);

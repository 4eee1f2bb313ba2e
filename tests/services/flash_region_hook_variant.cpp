// A platform's flash region customisation for a test image: it keeps only the first region, moves
// its base, and reports a failure that the service must not pass on.
#include "services/flash_regions.h"

extern "C" EFI_STATUS FlashRegionCustomizationHook(VOID **List, UINT8 *Count) {
  ((FLASH_REGION32 *)*List)[0].Base = 0xFFE00000u;
  *Count = 1;
  return EFI_DEVICE_ERROR;
}

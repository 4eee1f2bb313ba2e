// The product's flash region customisation: the list stays as built. A platform or a test image
// links its own hook in place of this file.
#include "services/flash_regions.h"

extern "C" EFI_STATUS FlashRegionCustomizationHook(VOID **List, UINT8 *Count) { return EFI_UNSUPPORTED; }

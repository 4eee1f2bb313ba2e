// The platform customisation hook of the flash device table. This platform changes nothing; a
// platform that does replaces this file.
#include "flash/flash_device.h"

extern "C" EFI_STATUS CustomizeFlashDeviceTable(FLASH_DEVICE ***List, UINTN *Count) { return EFI_UNSUPPORTED; }

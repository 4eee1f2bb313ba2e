/*
 * Defines the shared table pointers, zero-initialised and so null until assigned.
 */
#include "base/firmware_tables.h"

extern "C" {
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_DXE_SERVICES *mDxeServices;
}

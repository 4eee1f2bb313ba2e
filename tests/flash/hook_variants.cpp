// Platform hooks of the flash device table for test images: a variant links this file in place of
// the default hook, with TOLVANE_FLASH_TEST_HOOK saying which hook it is.
#include "flash/flash_device.h"

#define FLASH_HOOK_NO_GENERIC 1   // the built-in list without the generic SPI record
#define FLASH_HOOK_SUCCESS 2      // the platform did everything: EFI_SUCCESS
#define FLASH_HOOK_COUNT_ZERO 3   // the list left as built, its count 0
#define FLASH_HOOK_LEADING_NULLS 4  // two null slots ahead of the built-in list
#define FLASH_HOOK_REPEATS 5      // the built-in list, then its first and its last record once more
#define FLASH_HOOK_SHRINKING 6    // the built-in list, its count one less on every call than on the one before
#define FLASH_HOOK_NULL_LIST 7    // no list at all, the count left as built

extern "C" {

FLASH_DEVICE *mTestFlashList[FLASH_DEVICE_COUNT + 2];
UINTN mTestHookCalls;

EFI_STATUS CustomizeFlashDeviceTable(FLASH_DEVICE ***List, UINTN *Count) {
#if TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_NO_GENERIC
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < *Count; Index++)
    if ((*List)[Index]->Id != GENERIC_SPI_FLASH_ID) mTestFlashList[Kept++] = (*List)[Index];
  *List = mTestFlashList;
  *Count = Kept;
  return EFI_UNSUPPORTED;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_SUCCESS
  return EFI_SUCCESS;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_COUNT_ZERO
  *Count = 0;
  return EFI_UNSUPPORTED;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_LEADING_NULLS
  mTestFlashList[0] = nullptr;
  mTestFlashList[1] = nullptr;
  for (UINTN Index = 0; Index < *Count; Index++) mTestFlashList[Index + 2] = (*List)[Index];
  *List = mTestFlashList;
  *Count += 2;
  return EFI_UNSUPPORTED;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_REPEATS
  for (UINTN Index = 0; Index < *Count; Index++) mTestFlashList[Index] = (*List)[Index];
  mTestFlashList[*Count] = (*List)[0];
  mTestFlashList[*Count + 1] = (*List)[*Count - 1];
  *List = mTestFlashList;
  *Count += 2;
  return EFI_UNSUPPORTED;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_SHRINKING
  // A platform whose list changes under the driver between calls; never below 0.
  mTestHookCalls++;
  *Count = mTestHookCalls < *Count ? *Count - mTestHookCalls : 0;
  return EFI_UNSUPPORTED;
#elif TOLVANE_FLASH_TEST_HOOK == FLASH_HOOK_NULL_LIST
  *List = nullptr;
  return EFI_UNSUPPORTED;
#else
#error "TOLVANE_FLASH_TEST_HOOK names no hook"
#endif
}

}  // extern "C"

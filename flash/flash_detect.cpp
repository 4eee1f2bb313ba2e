#include "flash/flash_device.h"
#include "flash/spi_controller.h"
#include "s3/pointer_registration.h"

static_assert(FLASH_DEVICE_COUNT * 2 + 1 + 2 + 1 <= POINTER_REGISTRATION_CAPACITY,
              "every pointer the driver registers can be withdrawn at unload");

namespace {

// Offers the platform's hook the built-in list and its count, which it may replace.
EFI_STATUS CustomizeBuiltInTable(FLASH_DEVICE ***List, UINTN *Count) {
  *List = mFlashDeviceList;
  *Count = FLASH_DEVICE_COUNT;
  return CustomizeFlashDeviceTable(List, Count);
}

}  // namespace

extern "C" {

FLASH_DEVICE *mCurrentFlashDevice;

UINTN GetFlashDeviceCount(VOID) {
  FLASH_DEVICE **List;
  UINTN Count;
  if (CustomizeBuiltInTable(&List, &Count) == EFI_SUCCESS) return 0;
  return Count;
}

EFI_STATUS InitializeFlashDevice(VOID) {
  FLASH_DEVICE **Offered;
  UINTN Count;
  if (CustomizeBuiltInTable(&Offered, &Count) == EFI_SUCCESS) return EFI_SUCCESS;
  // The list as the hook left it, copied into a variable whose address the hook never had, so
  // that the search and the registrations below need not read it back after every call.
  FLASH_DEVICE **List = Offered;
  if (List == nullptr) return EFI_SUCCESS;

  SearchFlashDevice(List, GetFlashDeviceCount());

  // Every record's TypeInfo and every list slot hold pointers into the table, matched or not.
  for (UINTN Index = 0; Index < GetFlashDeviceCount(); Index++) {
    if (List[Index] != nullptr) RegisterPointerAddress(&List[Index]->TypeInfo);
    RegisterPointerAddress(&List[Index]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SearchFlashDevice(FLASH_DEVICE **List, UINTN Count) {
  if (List == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    // A null slot tries the record before it once more; ahead of the first record it has none.
    // IdentifyFlashDevice turns the null current record away.
    if (List[Index] != nullptr) mCurrentFlashDevice = List[Index];
    if (IdentifyFlashDevice() == EFI_SUCCESS) {
      RegisterPointerAddress(&mCurrentFlashDevice);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS IdentifyFlashDevice(VOID) {
  if (mCurrentFlashDevice == nullptr) return EFI_UNSUPPORTED;
  switch (mCurrentFlashDevice->Kind) {
    case FlashDeviceLpc: return IdentifyLpcFlash(mCurrentFlashDevice);
    case FlashDeviceFwh: return IdentifyFwhFlash(mCurrentFlashDevice);
    case FlashDeviceSpi: return IdentifySpiFlash(mCurrentFlashDevice);
    default: return EFI_UNSUPPORTED;
  }
}

}  // extern "C"

// Identification of parts on the memory-mapped flash window. Each command byte is one RegWrite8,
// fenced on both sides, so the part sees the cycles in order and the compiler keeps them apart.
#include "base/registers.h"
#include "flash/flash_device.h"

namespace {

// JEDEC software-ID entry: AA to unlock 1, 55 to unlock 2, 90 to unlock 1; exit with F0.
constexpr UINT8 JedecUnlock1 = 0xAA;
constexpr UINT8 JedecUnlock2 = 0x55;
constexpr UINT8 JedecSoftwareIdEntry = 0x90;
constexpr UINT8 JedecSoftwareIdExit = 0xF0;
// Firmware hub commands.
constexpr UINT8 FwhReadIdentifier = 0x90;
constexpr UINT8 FwhReadArray = 0xFF;

// Both identifications on the window: the entry commands put the part in its identification mode,
// the ID is read at IdAddress, and the exit command puts the part back in read-array mode before
// anything reads the window again.
EFI_STATUS IdentifyWindowFlash(FLASH_DEVICE *Device, UINT32 Kind) {
  if (Device->Kind != Kind || Device->TypeInfo == nullptr) return EFI_UNSUPPORTED;
  CONST FLASH_COMMAND_ADDRESSES *Addresses = (CONST FLASH_COMMAND_ADDRESSES *)Device->TypeInfo;
  // A firmware hub takes its commands at IdAddress; a JEDEC part at unlock address 1, after the
  // two unlock cycles.
  UINT64 CommandAddress = Addresses->IdAddress;
  UINT8 Exit = FwhReadArray;
  if (Kind == FlashDeviceLpc) {
    CommandAddress = Addresses->UnlockAddress1;
    Exit = JedecSoftwareIdExit;
    RegWrite8(Addresses->UnlockAddress1, JedecUnlock1);
    RegWrite8(Addresses->UnlockAddress2, JedecUnlock2);
  }
  static_assert(JedecSoftwareIdEntry == FwhReadIdentifier, "both parts enter identification with one command");
  RegWrite8(CommandAddress, JedecSoftwareIdEntry);
  UINT16 Id = RegRead16(Addresses->IdAddress);
  RegWrite8(CommandAddress, Exit);
  return Id == (UINT16)Device->Id ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

}  // namespace

extern "C" {

EFI_STATUS IdentifyLpcFlash(FLASH_DEVICE *Device) { return IdentifyWindowFlash(Device, FlashDeviceLpc); }

EFI_STATUS IdentifyFwhFlash(FLASH_DEVICE *Device) { return IdentifyWindowFlash(Device, FlashDeviceFwh); }

}  // extern "C"

// The flash device record and the records it points at, as the driver publishes them: the table
// of known parts, the identified part (mCurrentFlashDevice) and the records registered with the
// pointer registration protocol all have this layout.
#pragma once

#include "platform/uefi/base_types.h"

// How a record is identified (FLASH_DEVICE.Kind). 2 is not a kind: such a record never matches.
inline constexpr UINT32 FlashDeviceLpc = 0;  // JEDEC software-ID entry and exit on the flash window
inline constexpr UINT32 FlashDeviceFwh = 1;  // firmware hub read-identifier command
inline constexpr UINT32 FlashDeviceSpi = 3;  // JEDEC read-ID through the SPI controller

// The Id of the record that takes any SPI part; no ID is read for it.
inline constexpr UINT32 GENERIC_SPI_FLASH_ID = 0x12345678;
inline constexpr UINT8 FLASH_SIZE_CODE_UNKNOWN = 0xFF;
inline constexpr UINTN FLASH_DEVICE_COUNT = 29;
inline constexpr UINTN SPI_FLASH_INFO_COUNT = 22;

// Addresses in the flash window of an LPC or FWH part's command cycles.
struct FLASH_COMMAND_ADDRESSES {
  UINT64 IdAddress;  // manufacturer byte here, device byte at +1; FWH commands are written here too
  UINT64 UnlockAddress1;
  UINT64 UnlockAddress2;
};
static_assert(sizeof(FLASH_COMMAND_ADDRESSES) == 24);
static_assert(offsetof(FLASH_COMMAND_ADDRESSES, IdAddress) == 0x00);
static_assert(offsetof(FLASH_COMMAND_ADDRESSES, UnlockAddress1) == 0x08);
static_assert(offsetof(FLASH_COMMAND_ADDRESSES, UnlockAddress2) == 0x10);

// SPI_FLASH_INFO.Flags
inline constexpr UINT32 SPI_FLASH_FLAG_STATUS_WRITE = 0x001;    // 0: status write required before programming
inline constexpr UINT32 SPI_FLASH_FLAG_WRITE_64_BYTES = 0x008;  // 3: 64-byte write granularity
inline constexpr UINT32 SPI_FLASH_FLAG_ID_BYTES_SHIFT = 4;      // 6:4 number of ID bytes the part sends
inline constexpr UINT32 SPI_FLASH_FLAG_ID_BYTES_MASK = 0x070;
inline constexpr UINT32 SPI_FLASH_FLAG_NO_PREFIX_RULE = 0x400;  // 10: derive nothing from PrefixOpcodes

// What an SPI part needs from the controller.
struct SPI_FLASH_INFO {
  UINT8 OpcodeMenu[8];  // slot 0 the part's ID opcode, slot 1 its erase opcode
  UINT16 OpcodeTypes;   // 2 bits a slot, slot 0 in 1:0: low bit data written to the part, high bit address follows
  UINT8 PrefixOpcodes[2];
  UINT32 Flags;
  UINT32 Reserved1;
  UINT32 FlashSize;  // bytes; 0xFFFFFFFF in the generic record until the descriptor tells
  UINT32 EraseBlockSize;
  UINT32 Reserved2;
};
static_assert(sizeof(SPI_FLASH_INFO) == 32);
static_assert(offsetof(SPI_FLASH_INFO, OpcodeMenu) == 0x00);
static_assert(offsetof(SPI_FLASH_INFO, OpcodeTypes) == 0x08);
static_assert(offsetof(SPI_FLASH_INFO, PrefixOpcodes) == 0x0A);
static_assert(offsetof(SPI_FLASH_INFO, Flags) == 0x0C);
static_assert(offsetof(SPI_FLASH_INFO, Reserved1) == 0x10);
static_assert(offsetof(SPI_FLASH_INFO, FlashSize) == 0x14);
static_assert(offsetof(SPI_FLASH_INFO, EraseBlockSize) == 0x18);
static_assert(offsetof(SPI_FLASH_INFO, Reserved2) == 0x1C);

// One known part, 96 bytes: byte-packed up to the block map end entry, the pointer 8-aligned.
struct FLASH_DEVICE {
  UINT32 Kind;
  UINT32 Id;  // LPC/FWH: device byte in 15:8, manufacturer in 7:0. SPI: ID bytes as sent, first in 7:0
  UINT32 Reserved;
  UINT8 SizeCode;  // part size is 0x10000 << SizeCode; FLASH_SIZE_CODE_UNKNOWN until known
  CHAR8 VendorName[32];
  CHAR8 DeviceName[32];
  UINT16 BlockSize __attribute__((packed));   // erase block in units of 256 bytes
  UINT16 BlockCount __attribute__((packed));
  UINT16 BlockMapEnd[2] __attribute__((packed)) = {0xFFFF, 0x0000};  // ends the single-entry block map
  UINT8 Padding[3] = {};
  VOID *TypeInfo;  // FLASH_COMMAND_ADDRESSES for LPC and FWH, SPI_FLASH_INFO for SPI
};
static_assert(sizeof(FLASH_DEVICE) == 96);
static_assert(alignof(FLASH_DEVICE) == 8);
static_assert(offsetof(FLASH_DEVICE, Kind) == 0x00);
static_assert(offsetof(FLASH_DEVICE, Id) == 0x04);
static_assert(offsetof(FLASH_DEVICE, Reserved) == 0x08);
static_assert(offsetof(FLASH_DEVICE, SizeCode) == 0x0C);
static_assert(offsetof(FLASH_DEVICE, VendorName) == 0x0D);
static_assert(offsetof(FLASH_DEVICE, DeviceName) == 0x2D);
static_assert(offsetof(FLASH_DEVICE, BlockSize) == 0x4D);
static_assert(offsetof(FLASH_DEVICE, BlockCount) == 0x4F);
static_assert(offsetof(FLASH_DEVICE, BlockMapEnd) == 0x51);
static_assert(offsetof(FLASH_DEVICE, Padding) == 0x55);
static_assert(offsetof(FLASH_DEVICE, TypeInfo) == 0x58);


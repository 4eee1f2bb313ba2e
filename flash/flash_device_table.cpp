// The flash parts the driver knows, in search order. Each record and each SPI row is one entry with
// its fields named, so that it reads against the part's datasheet line by line.
#include "flash/flash_device.h"

namespace {

// Block sizes are kept as a count of 256-byte units so that they fit 16 bits: 0x1000 becomes 16
// and 0x10000 becomes 256, while 65536 itself would not fit. SpiDecodeFlashSize multiplies
// BlockSize by 256 to get bytes again before it divides a part's size by it, so each record has to
// use this unit. The division drops a remainder and the cast keeps the low 16 bits, so Bytes has
// to be a multiple of 256 no larger than 0xFFFF00. A value of 0x1000000 would come out as 0, which
// SpiDecodeFlashSize takes for a record without a block size.
constexpr UINT16 BlockUnits(UINT32 Bytes) { return (UINT16)(Bytes / 256); }

}  // namespace

extern "C" {

// Command addresses of the LPC and FWH parts: ID read address, then the two JEDEC unlock
// addresses. The FWH parts take their commands at the ID address and need no unlock cycles.
constinit FLASH_COMMAND_ADDRESSES mFlashCommandAddressesA = {
    .IdAddress = 0xFFBC0000, .UnlockAddress1 = 0xFFF05555, .UnlockAddress2 = 0xFFF02AAA};
// Record 24, the 39VF080, uses this set. The unlock addresses are those of
// mFlashCommandAddressesA, but the ID is read at 0xFFFF0000 instead of 0xFFBC0000. The record's
// kind is FlashDeviceLpc, so IdentifyWindowFlash writes AA to 0xFFF05555, 55 to 0xFFF02AAA and 90
// to 0xFFF05555, reads 16 bits at 0xFFFF0000 and then writes F0 to 0xFFF05555. The part matches
// when the value read is 0xD8BF. The set below has the same ID address but cannot stand in for
// this one, because the unlock cycles of an LPC record would then go to address 0.
constinit FLASH_COMMAND_ADDRESSES mFlashCommandAddressesB = {
    .IdAddress = 0xFFFF0000, .UnlockAddress1 = 0xFFF05555, .UnlockAddress2 = 0xFFF02AAA};
// Records 25 and 29, both of kind FlashDeviceFwh, use this set. IdentifyWindowFlash writes 90 to
// 0xFFFF0000, reads the 16-bit ID at that same address and writes FF there to bring the part back
// to array reads. The two zeros only fill the fields: the unlock addresses are used solely when
// the kind is FlashDeviceLpc. An LPC record that pointed here would send its unlock and command
// bytes to address 0, which is ordinary memory, so pair this set with FWH records only.
constinit FLASH_COMMAND_ADDRESSES mFlashCommandAddressesC = {
    .IdAddress = 0xFFFF0000, .UnlockAddress1 = 0, .UnlockAddress2 = 0};

// Row n belongs to record n.
constinit SPI_FLASH_INFO mSpiFlashInfo[SPI_FLASH_INFO_COUNT] = {
    /*  1 GD23LQ64 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  2 25LF040 */ {.OpcodeMenu = {0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27E,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0xA1, .Reserved1 = 0xC, .FlashSize = 0x80000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  3 25LF040A */ {.OpcodeMenu = {0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27E,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0xA1, .Reserved1 = 0xC, .FlashSize = 0x80000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  4 25LF080A */ {.OpcodeMenu = {0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27E,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0xA1, .Reserved1 = 0x1C, .FlashSize = 0x100000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  5 25VF080B */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0xB1, .Reserved1 = 0x1C, .FlashSize = 0x100000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  6 25VF016B */ {.OpcodeMenu = {0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27E,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0xA1, .Reserved1 = 0x1C, .FlashSize = 0x200000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  7 25DF041 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x00, 0x00}, .Flags = 0xA0, .Reserved1 = 0, .FlashSize = 0x80000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  8 25DF081A */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xA9, .Reserved1 = 0x3C, .FlashSize = 0x100000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /*  9 26DF161 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xA9, .Reserved1 = 0x3C, .FlashSize = 0x200000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 10 26DF321 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xA9, .Reserved1 = 0x3C, .FlashSize = 0x400000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 11 W25Q64BV */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 12 W25Q64BDW */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x50}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 13 25DF641 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xA9, .Reserved1 = 0x3C, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 14 25L8005 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xB9, .Reserved1 = 0x1C, .FlashSize = 0x100000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 15 25L1605A */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xB9, .Reserved1 = 0x1C, .FlashSize = 0x200000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 16 MX25U3235F */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x400000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 17 MX25U6435F */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    // 256-byte page erase (0xDB): capability bits 1:0 stay 0.
    /* 18 M25PE80 */ {.OpcodeMenu = {0x9F, 0xDB, 0x02, 0x00, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x00}, .Flags = 0xBE, .Reserved1 = 0x10000, .FlashSize = 0x100000, .EraseBlockSize = 0x100, .Reserved2 = 0x10000},
    // Legacy read-ID 0xAB and sector erase 0xD7.
    /* 19 25LV040 */ {.OpcodeMenu = {0xAB, 0xD7, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0xA1, .Reserved1 = 0x1C, .FlashSize = 0x80000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 20 EN25S32 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x400000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    /* 21 EN25S64 */ {.OpcodeMenu = {0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x4B8, .Reserved1 = 0, .FlashSize = 0x800000, .EraseBlockSize = 0x1000, .Reserved2 = 0},
    // Generic: no ID opcode; FlashSize comes from the flash descriptor.
    /* 22 COMMONDID */ {.OpcodeMenu = {0x00, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, .OpcodeTypes = 0xF27C,
     .PrefixOpcodes = {0x06, 0x06}, .Flags = 0x81, .Reserved1 = 0, .FlashSize = 0xFFFFFFFF, .EraseBlockSize = 0x1000, .Reserved2 = 0},
};

// Kind decides how TypeInfo is cast: SPI_FLASH_INFO for SPI records, FLASH_COMMAND_ADDRESSES for
// LPC and FWH ones, so the two must be changed together. An SPI Id holds the first byte received
// in bits 7:0, so 0x001740EF stands for the bytes EF, 40, 17, and all 32 bits are compared.
// SizeCode means 0x10000 << SizeCode bytes and has to agree with the blocks: code 7 is 8 MB, which
// is 2048 blocks of 4 KB. The array is not const because SpiDecodeFlashSize writes the generic
// record: density code 4 turns its SizeCode into 7 and its BlockCount into 2048.
constinit FLASH_DEVICE mFlashDevices[FLASH_DEVICE_COUNT] = {
    /*  1 */ {.Kind = FlashDeviceSpi, .Id = 0x001760C8, .Reserved = 0, .SizeCode = 7, .VendorName = "Giga",
     .DeviceName = "GD23LQ64", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[0]},
    /*  2 */ {.Kind = FlashDeviceSpi, .Id = 0x000040BF, .Reserved = 0, .SizeCode = 3, .VendorName = "SST",
     .DeviceName = "25LF040", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mSpiFlashInfo[1]},
    /*  3 */ {.Kind = FlashDeviceSpi, .Id = 0x000044BF, .Reserved = 0, .SizeCode = 3, .VendorName = "SST",
     .DeviceName = "25LF040A", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mSpiFlashInfo[2]},
    /*  4 */ {.Kind = FlashDeviceSpi, .Id = 0x000080BF, .Reserved = 0, .SizeCode = 4, .VendorName = "SST",
     .DeviceName = "25LF080A", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mSpiFlashInfo[3]},
    /*  5 */ {.Kind = FlashDeviceSpi, .Id = 0x008E25BF, .Reserved = 0, .SizeCode = 4, .VendorName = "SST",
     .DeviceName = "25VF080B", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mSpiFlashInfo[4]},
    /*  6 */ {.Kind = FlashDeviceSpi, .Id = 0x000041BF, .Reserved = 0, .SizeCode = 5, .VendorName = "SST",
     .DeviceName = "25VF016B", .BlockSize = BlockUnits(0x1000), .BlockCount = 512, .TypeInfo = &mSpiFlashInfo[5]},
    // Two ID bytes: the third byte the part sends is not read.
    /*  7 */ {.Kind = FlashDeviceSpi, .Id = 0x0000441F, .Reserved = 0, .SizeCode = 3, .VendorName = "Atmel",
     .DeviceName = "25DF041", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mSpiFlashInfo[6]},
    /*  8 */ {.Kind = FlashDeviceSpi, .Id = 0x0000451F, .Reserved = 0, .SizeCode = 4, .VendorName = "Atmel",
     .DeviceName = "25DF081A", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mSpiFlashInfo[7]},
    /*  9 */ {.Kind = FlashDeviceSpi, .Id = 0x0000461F, .Reserved = 0, .SizeCode = 5, .VendorName = "Atmel",
     .DeviceName = "26DF161", .BlockSize = BlockUnits(0x1000), .BlockCount = 512, .TypeInfo = &mSpiFlashInfo[8]},
    /* 10 */ {.Kind = FlashDeviceSpi, .Id = 0x0000471F, .Reserved = 0, .SizeCode = 6, .VendorName = "Atmel",
     .DeviceName = "26DF321", .BlockSize = BlockUnits(0x1000), .BlockCount = 1024, .TypeInfo = &mSpiFlashInfo[9]},
    /* 11 */ {.Kind = FlashDeviceSpi, .Id = 0x001740EF, .Reserved = 0, .SizeCode = 7, .VendorName = "Winbond",
     .DeviceName = "W25Q64BV", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[10]},
    /* 12 */ {.Kind = FlashDeviceSpi, .Id = 0x001760EF, .Reserved = 0, .SizeCode = 7, .VendorName = "Winbond",
     .DeviceName = "W25Q64BDW", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[11]},
    /* 13 */ {.Kind = FlashDeviceSpi, .Id = 0x0000481F, .Reserved = 0, .SizeCode = 7, .VendorName = "Atmel",
     .DeviceName = "25DF641", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[12]},
    /* 14 */ {.Kind = FlashDeviceSpi, .Id = 0x001420C2, .Reserved = 0, .SizeCode = 4, .VendorName = "Mxic",
     .DeviceName = "25L8005", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mSpiFlashInfo[13]},
    /* 15 */ {.Kind = FlashDeviceSpi, .Id = 0x001520C2, .Reserved = 0, .SizeCode = 5, .VendorName = "Mxic",
     .DeviceName = "25L1605A", .BlockSize = BlockUnits(0x1000), .BlockCount = 512, .TypeInfo = &mSpiFlashInfo[14]},
    /* 16 */ {.Kind = FlashDeviceSpi, .Id = 0x003625C2, .Reserved = 0, .SizeCode = 6, .VendorName = "Mxic",
     .DeviceName = "MX25U3235F", .BlockSize = BlockUnits(0x1000), .BlockCount = 1024, .TypeInfo = &mSpiFlashInfo[15]},
    /* 17 */ {.Kind = FlashDeviceSpi, .Id = 0x003725C2, .Reserved = 0, .SizeCode = 7, .VendorName = "Mxic",
     .DeviceName = "MX25U6435F", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[16]},
    /* 18 */ {.Kind = FlashDeviceSpi, .Id = 0x00148020, .Reserved = 0, .SizeCode = 4, .VendorName = "ST",
     .DeviceName = "M25PE80", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mSpiFlashInfo[17]},
    /* 19 */ {.Kind = FlashDeviceSpi, .Id = 0x00007E9D, .Reserved = 0, .SizeCode = 3, .VendorName = "PMC",
     .DeviceName = "25LV040", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mSpiFlashInfo[18]},
    /* 20 */ {.Kind = FlashDeviceSpi, .Id = 0x0016381C, .Reserved = 0, .SizeCode = 6, .VendorName = "cFeon/EON",
     .DeviceName = "EN25S32", .BlockSize = BlockUnits(0x1000), .BlockCount = 1024, .TypeInfo = &mSpiFlashInfo[19]},
    /* 21 */ {.Kind = FlashDeviceSpi, .Id = 0x0017381C, .Reserved = 0, .SizeCode = 7, .VendorName = "cFeon/EON",
     .DeviceName = "EN25S64", .BlockSize = BlockUnits(0x1000), .BlockCount = 2048, .TypeInfo = &mSpiFlashInfo[20]},
    // Generic: takes any SPI part that no record before it matched; its size is filled in from the
    // flash descriptor. Records after it are only reached when the SPI controller is absent.
    /* 22 */ {.Kind = FlashDeviceSpi, .Id = 0x12345678, .Reserved = 0, .SizeCode = 0xFF, .VendorName = "COMMONVID",
     .DeviceName = "COMMONDID", .BlockSize = BlockUnits(0x1000), .BlockCount = 65535, .TypeInfo = &mSpiFlashInfo[21]},
    // LPC and FWH parts on the flash window; only bits 15:0 of Id are compared.
    /* 23 */ {.Kind = FlashDeviceLpc, .Id = 0x5ABF, .Reserved = 0, .SizeCode = 4, .VendorName = "SST",
     .DeviceName = "49LF008A", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mFlashCommandAddressesA},
    /* 24 */ {.Kind = FlashDeviceLpc, .Id = 0xD8BF, .Reserved = 0, .SizeCode = 4, .VendorName = "SST",
     .DeviceName = "39VF080", .BlockSize = BlockUnits(0x1000), .BlockCount = 256, .TypeInfo = &mFlashCommandAddressesB},
    /* 25 */ {.Kind = FlashDeviceFwh, .Id = 0xAC89, .Reserved = 0, .SizeCode = 4, .VendorName = "INTEL",
     .DeviceName = "82802AC", .BlockSize = BlockUnits(0x10000), .BlockCount = 16, .TypeInfo = &mFlashCommandAddressesC},
    /* 26 */ {.Kind = FlashDeviceLpc, .Id = 0x60BF, .Reserved = 0, .SizeCode = 3, .VendorName = "SST",
     .DeviceName = "49LF004A", .BlockSize = BlockUnits(0x10000), .BlockCount = 8, .TypeInfo = &mFlashCommandAddressesA},
    /* 27 */ {.Kind = FlashDeviceLpc, .Id = 0x6E9D, .Reserved = 0, .SizeCode = 3, .VendorName = "PMC",
     .DeviceName = "49FL004T", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mFlashCommandAddressesA},
    /* 28 */ {.Kind = FlashDeviceLpc, .Id = 0x34DA, .Reserved = 0, .SizeCode = 3, .VendorName = "WIN",
     .DeviceName = "39V040FPA", .BlockSize = BlockUnits(0x10000), .BlockCount = 8, .TypeInfo = &mFlashCommandAddressesA},
    /* 29 */ {.Kind = FlashDeviceFwh, .Id = 0x0820, .Reserved = 0, .SizeCode = 3, .VendorName = "ST",
     .DeviceName = "50FLW040A", .BlockSize = BlockUnits(0x1000), .BlockCount = 128, .TypeInfo = &mFlashCommandAddressesC},
};

// The same records in the same order, as pointers, so a size that SpiDecodeFlashSize writes into a
// record is also seen through this list. A new part needs its record above, its pointer here and a
// larger FLASH_DEVICE_COUNT. If the count grows without the pointer, the last entry is null; if
// the pointer is added without the count, the build fails. The generic record, index 21, has to
// stay behind the SPI parts at indexes 0 to 20: IdentifySpiFlash skips the ID comparison for it
// and succeeds whenever the controller has a base, so a named SPI part placed after it would not
// be recognised.
constinit FLASH_DEVICE *mFlashDeviceList[FLASH_DEVICE_COUNT] = {
    &mFlashDevices[0], &mFlashDevices[1], &mFlashDevices[2], &mFlashDevices[3], &mFlashDevices[4],
    &mFlashDevices[5], &mFlashDevices[6], &mFlashDevices[7], &mFlashDevices[8], &mFlashDevices[9],
    &mFlashDevices[10], &mFlashDevices[11], &mFlashDevices[12], &mFlashDevices[13], &mFlashDevices[14],
    &mFlashDevices[15], &mFlashDevices[16], &mFlashDevices[17], &mFlashDevices[18], &mFlashDevices[19],
    &mFlashDevices[20], &mFlashDevices[21], &mFlashDevices[22], &mFlashDevices[23], &mFlashDevices[24],
    &mFlashDevices[25], &mFlashDevices[26], &mFlashDevices[27], &mFlashDevices[28],
};
}  // extern "C"

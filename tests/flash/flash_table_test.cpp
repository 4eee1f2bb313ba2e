// The built-in flash device table as a loaded image holds it: each record consistent with itself
// (sizes, ID length, block map end, the command addresses or SPI row it points at), and every
// field of every record and SPI row as the parts need it.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "platform/protocols/flash_device.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

// Checks the flash device table in an image that is loaded but never started, so the values are
// those built in, before any search or size update could change them. One test walks the 29
// records and holds each against its own size fields, its slot in the list and its TypeInfo
// target. The other compares the same records and the 22 SPI rows with the literal copies in
// kRecords and kRows. Both rely on position: record i, list slot i and, for the first 22, SPI row
// i belong together.
class FlashTableTest : public test::WorldTest {};

// Counts the bytes up to the highest nonzero one, so a zero byte below it still counts: 0x000040BF
// gives 2, 0x001760C8 gives 3, and 0 gives 0.
unsigned SignificantBytes(uint32_t id) {
  unsigned bytes = 0;
  while (id != 0) {
    ++bytes;
    id >>= 8;
  }
  return bytes;
}

TEST_F(FlashTableTest, EveryRecordIsConsistentWithItsPartAndItsTypeInfo) {
  sim::LoadedImage &image = Load();  // not started: the table as built
  FLASH_DEVICE *records = image.Variable<FLASH_DEVICE>("mFlashDevices");
  SPI_FLASH_INFO *rows = image.Variable<SPI_FLASH_INFO>("mSpiFlashInfo");
  FLASH_DEVICE **list = image.Variable<FLASH_DEVICE *>("mFlashDeviceList");
  const void *a = image.Symbol("mFlashCommandAddressesA");
  const void *b = image.Symbol("mFlashCommandAddressesB");
  const void *c = image.Symbol("mFlashCommandAddressesC");

  const uint8_t zero[3] = {};
  for (int i = 0; i < 29; ++i) {
    const FLASH_DEVICE &r = records[i];
    SCOPED_TRACE(std::to_string(i + 1) + " " + r.DeviceName);
    EXPECT_EQ(list[i], &records[i]);
    EXPECT_EQ(r.Reserved, 0u);
    EXPECT_EQ(r.BlockMapEnd[0], 0xFFFF);
    EXPECT_EQ(r.BlockMapEnd[1], 0x0000);
    EXPECT_EQ(memcmp(r.Padding, zero, 3), 0);
    // The generic record is known by its ID alone. It has no size of its own yet, so the size
    // rules below need a separate branch for it.
    bool generic = r.Id == GENERIC_SPI_FLASH_ID;
    // A size code is a power of two over 64 KB: code 7 gives 0x10000 << 7 = 0x800000, 8 MB. The
    // generic record's 0xFF must not reach the shift, which would be undefined for a 64-bit value.
    uint64_t size = generic ? 0 : uint64_t(0x10000) << r.SizeCode;
    if (!generic) {
      // BlockSize counts units of 256 bytes, so a 4 KB block is stored as 16: 16 * 256 * 2048 =
      // 0x800000, matching size code 7.
      EXPECT_EQ(uint64_t(r.BlockSize) * 256 * r.BlockCount, size);
    }

    // The first 22 records are the SPI ones, each with the row of the same index. The row array
    // has no entry for the later records, so the kind and the pointer are asserted before the row
    // is used.
    if (i < 22) {
      ASSERT_EQ(r.Kind, FlashDeviceSpi);
      ASSERT_EQ(r.TypeInfo, &rows[i]);
      const SPI_FLASH_INFO &row = rows[i];
      // These are the erase sizes that have a code of their own in the component capabilities; the
      // controller tests show that 32 KB has none.
      EXPECT_TRUE(row.EraseBlockSize == 0x100 || row.EraseBlockSize == 0x1000 || row.EraseBlockSize == 0x10000);
      if (generic) {
        // The generic record stays at these placeholders until a run reads a size from the flash
        // descriptor, which is why the image must not be started here.
        EXPECT_EQ(r.SizeCode, FLASH_SIZE_CODE_UNKNOWN);
        EXPECT_EQ(row.FlashSize, 0xFFFFFFFFu);
        EXPECT_EQ(r.BlockCount, 65535);
      } else {
        EXPECT_EQ(row.FlashSize, size);
        // The ID length in Flags must cover the whole ID. Flags 0xA1 holds 2 in bits 5:4 and goes
        // with 0x40BF; 0x4B8 holds 3 and goes with 0x1760C8. The generic record is left out, as
        // its four-byte ID does not fit the two-bit field.
        EXPECT_EQ((row.Flags & SPI_FLASH_FLAG_ID_BYTES_MASK) >> SPI_FLASH_FLAG_ID_BYTES_SHIFT, SignificantBytes(r.Id));
      }
    } else {
      ASSERT_TRUE(r.Kind == FlashDeviceLpc || r.Kind == FlashDeviceFwh);
      // The window parts are identified by one 16-bit read, so an ID has no more than two bytes.
      EXPECT_LE(r.Id, 0xFFFFu);
      // FWH parts take their commands at the ID address and have no unlock addresses.
      if (r.Kind == FlashDeviceFwh) {
        EXPECT_EQ(r.TypeInfo, c);
      } else {
        EXPECT_TRUE(r.TypeInfo == a || r.TypeInfo == b);
      }
    }
  }
  auto addresses = [](const void *p) { return *static_cast<const FLASH_COMMAND_ADDRESSES *>(p); };
  EXPECT_EQ(addresses(a).IdAddress, 0xFFBC0000u);
  EXPECT_EQ(addresses(b).IdAddress, 0xFFFF0000u);
  EXPECT_EQ(addresses(c).IdAddress, 0xFFFF0000u);
  // A and B share the unlock addresses and differ only in where the ID is read.
  for (const void *p : {a, b}) {
    EXPECT_EQ(addresses(p).UnlockAddress1, 0xFFF05555u);
    EXPECT_EQ(addresses(p).UnlockAddress2, 0xFFF02AAAu);
  }
  EXPECT_EQ(addresses(c).UnlockAddress1, 0u);
  EXPECT_EQ(addresses(c).UnlockAddress2, 0u);
}

// Every field of every record and SPI row, as the parts' data gives them, in search order. The
// check above only shows that a record agrees with itself; this one catches a wrong opcode, type,
// prefix, flag or name.
struct RecordValues {
  UINT32 kind;
  const char *vendor;
  const char *device;
  // The manufacturer byte is lowest, in the order the part sends it: EF 40 17 is written
  // 0x001740EF.
  UINT32 id;
  UINT8 size_code;
  // In bytes here, for easy reading; the test divides by 256 before comparing with the record's
  // BlockSize.
  UINT32 block_bytes;
  UINT16 block_count;
  char type_info;  // 'S' its own SPI row, else the command address instance
};

// The order matters. Entry i is compared with record i, an 'S' entry also with SPI row i, and
// other tests pick records by their 1-based place here, such as 11 for the W25Q64BV and 23 for the
// 49LF008A.
const RecordValues kRecords[] = {
    {FlashDeviceSpi, "Giga", "GD23LQ64", 0x001760C8, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "SST", "25LF040", 0x000040BF, 3, 0x1000, 128, 'S'},
    {FlashDeviceSpi, "SST", "25LF040A", 0x000044BF, 3, 0x1000, 128, 'S'},
    {FlashDeviceSpi, "SST", "25LF080A", 0x000080BF, 4, 0x1000, 256, 'S'},
    {FlashDeviceSpi, "SST", "25VF080B", 0x008E25BF, 4, 0x1000, 256, 'S'},
    {FlashDeviceSpi, "SST", "25VF016B", 0x000041BF, 5, 0x1000, 512, 'S'},
    {FlashDeviceSpi, "Atmel", "25DF041", 0x0000441F, 3, 0x1000, 128, 'S'},
    {FlashDeviceSpi, "Atmel", "25DF081A", 0x0000451F, 4, 0x1000, 256, 'S'},
    {FlashDeviceSpi, "Atmel", "26DF161", 0x0000461F, 5, 0x1000, 512, 'S'},
    {FlashDeviceSpi, "Atmel", "26DF321", 0x0000471F, 6, 0x1000, 1024, 'S'},
    {FlashDeviceSpi, "Winbond", "W25Q64BV", 0x001740EF, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "Winbond", "W25Q64BDW", 0x001760EF, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "Atmel", "25DF641", 0x0000481F, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "Mxic", "25L8005", 0x001420C2, 4, 0x1000, 256, 'S'},
    {FlashDeviceSpi, "Mxic", "25L1605A", 0x001520C2, 5, 0x1000, 512, 'S'},
    {FlashDeviceSpi, "Mxic", "MX25U3235F", 0x003625C2, 6, 0x1000, 1024, 'S'},
    {FlashDeviceSpi, "Mxic", "MX25U6435F", 0x003725C2, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "ST", "M25PE80", 0x00148020, 4, 0x1000, 256, 'S'},
    {FlashDeviceSpi, "PMC", "25LV040", 0x00007E9D, 3, 0x1000, 128, 'S'},
    {FlashDeviceSpi, "cFeon/EON", "EN25S32", 0x0016381C, 6, 0x1000, 1024, 'S'},
    {FlashDeviceSpi, "cFeon/EON", "EN25S64", 0x0017381C, 7, 0x1000, 2048, 'S'},
    {FlashDeviceSpi, "COMMONVID", "COMMONDID", 0x12345678, 0xFF, 0x1000, 65535, 'S'},
    {FlashDeviceLpc, "SST", "49LF008A", 0x5ABF, 4, 0x1000, 256, 'A'},
    {FlashDeviceLpc, "SST", "39VF080", 0xD8BF, 4, 0x1000, 256, 'B'},
    {FlashDeviceFwh, "INTEL", "82802AC", 0xAC89, 4, 0x10000, 16, 'C'},
    {FlashDeviceLpc, "SST", "49LF004A", 0x60BF, 3, 0x10000, 8, 'A'},
    {FlashDeviceLpc, "PMC", "49FL004T", 0x6E9D, 3, 0x1000, 128, 'A'},
    {FlashDeviceLpc, "WIN", "39V040FPA", 0x34DA, 3, 0x10000, 8, 'A'},
    {FlashDeviceFwh, "ST", "50FLW040A", 0x0820, 3, 0x1000, 128, 'C'},
};
// Row i belongs to kRecords[i]. The opcode types hold two bits for each menu slot, slot 0 lowest,
// so a menu and its types must change together: the rows with 0x90 in slot 0 have 0xF27E where
// those with 0x9F have 0xF27C.
const SPI_FLASH_INFO kRows[] = {
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x800000, 0x1000, 0},
    {{0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27E, {0x06, 0x50}, 0xA1, 0xC, 0x80000, 0x1000, 0},
    {{0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27E, {0x06, 0x50}, 0xA1, 0xC, 0x80000, 0x1000, 0},
    {{0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27E, {0x06, 0x50}, 0xA1, 0x1C, 0x100000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x50}, 0xB1, 0x1C, 0x100000, 0x1000, 0},
    {{0x90, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27E, {0x06, 0x50}, 0xA1, 0x1C, 0x200000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}, 0xF27C, {0x00, 0x00}, 0xA0, 0, 0x80000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xA9, 0x3C, 0x100000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xA9, 0x3C, 0x200000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xA9, 0x3C, 0x400000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x800000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x50}, 0x4B8, 0, 0x800000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xA9, 0x3C, 0x800000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xB9, 0x1C, 0x100000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xB9, 0x1C, 0x200000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x400000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x800000, 0x1000, 0},
    {{0x9F, 0xDB, 0x02, 0x00, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x00}, 0xBE, 0x10000, 0x100000, 0x100, 0x10000},
    {{0xAB, 0xD7, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0xA1, 0x1C, 0x80000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x400000, 0x1000, 0},
    {{0x9F, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x4B8, 0, 0x800000, 0x1000, 0},
    {{0x00, 0x20, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00}, 0xF27C, {0x06, 0x06}, 0x81, 0, 0xFFFFFFFF, 0x1000, 0},
};

// A name field holds the text and NUL bytes after it up to its 32 bytes.
bool NulPadded(const CHAR8 (&field)[32], const char *text) {
  char expected[32] = {};
  size_t length = strlen(text);
  // A text of exactly 32 characters is accepted and leaves no NUL in the field; a longer one would
  // overrun the buffer in the copy below.
  if (length > sizeof expected) return false;
  memcpy(expected, text, length);
  // Comparing all 32 bytes also catches stray data after the terminator, which a string compare
  // would miss.
  return memcmp(field, expected, sizeof expected) == 0;
}

TEST_F(FlashTableTest, EveryRecordAndSpiRowHoldsThePartsValues) {
  sim::LoadedImage &image = Load();
  FLASH_DEVICE *records = image.Variable<FLASH_DEVICE>("mFlashDevices");
  SPI_FLASH_INFO *rows = image.Variable<SPI_FLASH_INFO>("mSpiFlashInfo");
  // The loops below run to the length of the expected tables, so an entry dropped from one would
  // quietly leave a record or row unchecked without these two counts.
  ASSERT_EQ(std::size(kRecords), 29u);
  ASSERT_EQ(std::size(kRows), 22u);
  for (size_t i = 0; i < std::size(kRecords); ++i) {
    const RecordValues &want = kRecords[i];
    const FLASH_DEVICE &r = records[i];
    SCOPED_TRACE("record " + std::to_string(i + 1) + " " + want.device);
    EXPECT_EQ(r.Kind, want.kind);
    EXPECT_TRUE(NulPadded(r.VendorName, want.vendor)) << r.VendorName;
    EXPECT_TRUE(NulPadded(r.DeviceName, want.device)) << r.DeviceName;
    EXPECT_EQ(r.Id, want.id);
    EXPECT_EQ(r.SizeCode, want.size_code);
    EXPECT_EQ(r.BlockSize, want.block_bytes / 256);
    EXPECT_EQ(r.BlockCount, want.block_count);
    // An 'S' entry must point at the row of its own index. Otherwise the letter completes a symbol
    // name, so 'B' looks up mFlashCommandAddressesB.
    const void *type_info = want.type_info == 'S' ? static_cast<const void *>(&rows[i])
                                                  : image.Symbol((std::string("mFlashCommandAddresses") + want.type_info).c_str());
    EXPECT_EQ(r.TypeInfo, type_info);
  }
  for (size_t i = 0; i < std::size(kRows); ++i) {
    SCOPED_TRACE("SPI row " + std::to_string(i + 1));
    const SPI_FLASH_INFO &want = kRows[i];
    const SPI_FLASH_INFO &row = rows[i];
    EXPECT_EQ(memcmp(row.OpcodeMenu, want.OpcodeMenu, 8), 0);
    EXPECT_EQ(row.OpcodeTypes, want.OpcodeTypes);
    EXPECT_EQ(row.PrefixOpcodes[0], want.PrefixOpcodes[0]);
    EXPECT_EQ(row.PrefixOpcodes[1], want.PrefixOpcodes[1]);
    EXPECT_EQ(row.Flags, want.Flags);
    // The reserved fields are compared with the table and not with zero, because some rows hold
    // other values: row 4 has 0x1C here, and row 18 has 0x10000 in both.
    EXPECT_EQ(row.Reserved1, want.Reserved1);
    EXPECT_EQ(row.FlashSize, want.FlashSize);
    EXPECT_EQ(row.EraseBlockSize, want.EraseBlockSize);
    EXPECT_EQ(row.Reserved2, want.Reserved2);
  }
}

}  // namespace
}  // namespace flash_test

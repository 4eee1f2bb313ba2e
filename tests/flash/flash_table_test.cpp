// The built-in flash device table as a loaded image holds it: each record consistent with itself
// (sizes, ID length, block map end, the command addresses or SPI row it points at).
#include <gtest/gtest.h>

#include <cstring>

#include "flash/flash_device.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

class FlashTableTest : public test::WorldTest {};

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
    bool generic = r.Id == GENERIC_SPI_FLASH_ID;
    uint64_t size = generic ? 0 : uint64_t(0x10000) << r.SizeCode;
    if (!generic) {
      EXPECT_EQ(uint64_t(r.BlockSize) * 256 * r.BlockCount, size);
    }

    if (i < 22) {
      ASSERT_EQ(r.Kind, FlashDeviceSpi);
      ASSERT_EQ(r.TypeInfo, &rows[i]);
      const SPI_FLASH_INFO &row = rows[i];
      EXPECT_TRUE(row.EraseBlockSize == 0x100 || row.EraseBlockSize == 0x1000 || row.EraseBlockSize == 0x10000);
      if (generic) {
        EXPECT_EQ(r.SizeCode, FLASH_SIZE_CODE_UNKNOWN);
        EXPECT_EQ(row.FlashSize, 0xFFFFFFFFu);
        EXPECT_EQ(r.BlockCount, 65535);
      } else {
        EXPECT_EQ(row.FlashSize, size);
        EXPECT_EQ((row.Flags & SPI_FLASH_FLAG_ID_BYTES_MASK) >> SPI_FLASH_FLAG_ID_BYTES_SHIFT, SignificantBytes(r.Id));
      }
    } else {
      ASSERT_TRUE(r.Kind == FlashDeviceLpc || r.Kind == FlashDeviceFwh);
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
  for (const void *p : {a, b}) {
    EXPECT_EQ(addresses(p).UnlockAddress1, 0xFFF05555u);
    EXPECT_EQ(addresses(p).UnlockAddress2, 0xFFF02AAAu);
  }
  EXPECT_EQ(addresses(c).UnlockAddress1, 0u);
  EXPECT_EQ(addresses(c).UnlockAddress2, 0u);
}

}  // namespace
}  // namespace flash_test

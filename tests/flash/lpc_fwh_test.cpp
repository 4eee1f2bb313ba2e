// Identification of the parts on the flash window: the exact command cycles, what is compared, and
// the part left in read-array mode either way.
#include <gtest/gtest.h>

#include <vector>

#include "platform/protocols/flash_device.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

using IdentifyFn = EFI_STATUS (*)(FLASH_DEVICE *);

struct Cycle {
  // 'R' for a read, 'W' for a write.
  char kind;
  uint64_t address;
  unsigned width;
  uint64_t value;
};

// The count is asserted first, so an extra or missing access fails and the loop cannot index past
// either list. That assertion ends only this helper, and the calling test goes on.
void ExpectCycles(const std::vector<sim::Access> &accesses, const std::vector<Cycle> &expected) {
  ASSERT_EQ(accesses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("access " + std::to_string(i));
    EXPECT_EQ(accesses[i].IsRead() ? 'R' : 'W', expected[i].kind);
    EXPECT_EQ(accesses[i].address, expected[i].address);
    EXPECT_EQ(accesses[i].width, expected[i].width);
    EXPECT_EQ(accesses[i].value, expected[i].value);
  }
}

class WindowIdentifyTest : public FlashTest {
 protected:
  // A zero SPI base leaves the driver no controller to use, so the search passes the SPI records
  // and reaches the part on the window.
  sim::LoadedImage &BootWith(const char *part) {
    sim::FlashBoardOptions options;
    options.spi_base_register = 0;
    options.window_parts.push_back(sim::WindowPart(part));
    Configure(options);
    return Boot();
  }
};

TEST_F(WindowIdentifyTest, AJedecPartIsAskedWithTheSoftwareIdSequenceAndOnlyBits15To0Compare) {
  sim::LoadedImage &image = BootWith("49LF008A");
  // A copy is changed, so the image's own table keeps its values.
  FLASH_DEVICE record = *Record(image, 23);
  // The part answers with 16 bits, so these upper bits must not prevent the match.
  record.Id |= 0xABCD0000;
  size_t mark = world().trace().Mark();
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifyLpcFlash")(&record), EFI_SUCCESS);
  ExpectCycles(Since(mark), {
      {'W', 0xFFF05555, 1, 0xAA},
      {'W', 0xFFF02AAA, 1, 0x55},
      {'W', 0xFFF05555, 1, 0x90},
      {'R', 0xFFBC0000, 2, 0x5ABF},  // manufacturer BF at the address, device 5A at the next
      {'W', 0xFFF05555, 1, 0xF0},
  });
  EXPECT_TRUE(flash().window().parts()[0].InReadArray());

  // Only the manufacturer byte differs, BE for BF. The mismatch must still take the part out of ID
  // mode.
  record.Id = 0x5ABE;
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifyLpcFlash")(&record), EFI_UNSUPPORTED);
  EXPECT_TRUE(flash().window().parts()[0].InReadArray());
}

TEST_F(WindowIdentifyTest, AFirmwareHubPartIsAskedWithReadIdentifierAndPutBackToReadArray) {
  sim::LoadedImage &image = BootWith("82802AC");
  EXPECT_EQ(Current(image), Record(image, 25));
  size_t mark = world().trace().Mark();
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifyFwhFlash")(Record(image, 25)), EFI_SUCCESS);
  ExpectCycles(Since(mark), {
      {'W', 0xFFFF0000, 1, 0x90},
      {'R', 0xFFFF0000, 2, 0xAC89},
      {'W', 0xFFFF0000, 1, 0xFF},
  });
  // Record 29 is also a firmware hub part, but its ID 0x0820 does not match the 0xAC89 read.
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifyFwhFlash")(Record(image, 29)), EFI_UNSUPPORTED);
  EXPECT_TRUE(flash().window().parts()[0].InReadArray());
  // The image is what the window shows again.
  EXPECT_EQ(world().bus().Peek(0xFFFF0000, 2), 0xFFFFu);
}

}  // namespace
}  // namespace flash_test

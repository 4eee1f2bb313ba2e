// The CFI flash part with the Intel command set, as QEMU's q35 maps its firmware images: commands
// of the other command set return it to read-array mode, 0x90 shows its identifier codes, 0x98 its
// query structure, and a program or erase is refused on the read-only part.
#include <gtest/gtest.h>

#include "sim/boards/flash_board.h"
#include "sim/chipset/flash_window.h"
#include "tests/support/fixture.h"

namespace {

class CfiModelTest : public test::WorldTest {
 protected:
  CfiModelTest() : window_(sim::EnsureFlashWindow(world())) {
    sim::LpcFlashConfig config = sim::WindowPart("cfi.pflash01");
    config.base = config.id_address = 0xFFC84000;
    config.size = 0x37C000;
    config.manufacturer = 0x89, config.device = 0x18;  // distinct from the image bytes
    part_ = &window_.AddPart(config);
    uint8_t image[4] = {0x12, 0x34, 0x56, 0x78};
    window_.WriteImage(0xFFFF0000, image, 4);
    window_.WriteImage(0xFFC84010, image, 4);
  }
  uint64_t Read(uint64_t address, unsigned width) { return world().bus().Read(address, width); }
  void Write8(uint64_t address, uint8_t value) { world().bus().Write(address, 1, value); }

  sim::FlashWindow &window_;
  sim::LpcFlash *part_ = nullptr;
};

TEST_F(CfiModelTest, CommandsSelectWhatTheBlockAnswers) {
  struct Case {
    const char *what;
    std::vector<uint8_t> commands;  // at 0xFFF05555, one after the other
    uint64_t at_block;              // read16 at 0xFFFF0000
    uint64_t at_two;                // read8 at 0xFFFF0002
    const char *mode;
  };
  const Case kCases[] = {
      {"nothing yet", {}, 0x3412, 0x56, "array"},
      {"read identifier", {0x90}, 0x1889, 0x00, "identifier"},
      {"the other set's unlock cycles", {0xAA, 0x55}, 0x3412, 0x56, "array"},
      {"its software-ID entry, then F0", {0xAA, 0x55, 0x90, 0xF0}, 0x3412, 0x56, "array"},
      {"identifier, then read array", {0x90, 0xFF}, 0x3412, 0x56, "array"},
      {"identifier, then clear status", {0x90, 0x50}, 0x1889, 0x00, "identifier"},
      {"read status", {0x70}, 0x8080, 0x80, "status"},
      {"CFI query", {0x98}, 0x0000, 0x00, "query"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    for (uint8_t command : c.commands) Write8(0xFFF05555, command);
    EXPECT_EQ(Read(0xFFFF0000, 2), c.at_block);
    EXPECT_EQ(Read(0xFFFF0002, 1), c.at_two);
    EXPECT_EQ(part_->CfiModeName(), c.mode);
    EXPECT_TRUE(world().guest_errors().empty());
    Write8(0xFFF05555, 0xFF);
  }
}

TEST_F(CfiModelTest, TheQueryStructureNamesTheIntelCommandSetAndTheSize) {
  Write8(0xFFC84000, 0x98);
  std::string qry;
  for (uint64_t offset : {0x10, 0x11, 0x12}) qry += char(Read(0xFFC84000 + offset, 1));
  EXPECT_EQ(qry, "QRY");
  EXPECT_EQ(Read(0xFFC84013, 2), 0x0001u);  // primary command set
  EXPECT_EQ(Read(0xFFC84027, 1), 22u);       // 2^22 bytes hold the 0x37C000
  EXPECT_EQ(Read(0xFFC8402D, 2), 0x37Bu);    // 0x37C blocks of 4 KiB
  Write8(0xFFC84000, 0xFF);
  EXPECT_EQ(Read(0xFFC84010, 4), 0x78563412u);
}

TEST_F(CfiModelTest, AProgramOrEraseIsRefusedAndLeavesTheImage) {
  for (uint8_t command : {0x40, 0x10, 0x20, 0xE8, 0x60}) {
    SCOPED_TRACE(command);
    Write8(0xFFFF0000, command);
    EXPECT_EQ(world().guest_errors().size(), 1u);
    world().ClearGuestErrors();
    EXPECT_EQ(Read(0xFFFF0000, 2), 0x3412u);
  }
}

TEST_F(CfiModelTest, ItDecodesOnlyItsOwnRangeAndNamesItsModeInTheTrace) {
  Write8(0xFFC83FFF, 0x90);  // below the part: nobody's command
  EXPECT_EQ(part_->CfiModeName(), "array");
  Write8(0xFFC84000, 0x90);
  EXPECT_EQ(Read(0xFFFF0000, 2), 0x1889u);
  EXPECT_EQ(world().trace().entries().back().reg, "cfi.pflash01 identifier");
  world().ResetChipset();
  EXPECT_EQ(Read(0xFFFF0000, 2), 0x3412u);
  EXPECT_EQ(world().trace().entries().back().reg, "cfi.pflash01 array");
}

}  // namespace

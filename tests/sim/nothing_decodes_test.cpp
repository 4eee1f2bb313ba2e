// Where a board says nothing decodes (QEMU's unassigned memory and ports): a read answers the
// machine's byte in each byte lane, a write is dropped, neither is a guest error, and a device that
// decodes there later answers in its place. Beside it, the board keys that build such a machine.
#include <gtest/gtest.h>

#include "sim/boards/board_config.h"
#include "sim/boards/board_file.h"
#include "sim/chipset/unassigned.h"
#include "sim/firmware/firmware.h"
#include "tests/support/fixture.h"

namespace {

class NothingDecodesTest : public test::WorldTest {};

TEST_F(NothingDecodesTest, ReadsAnswerTheMachinesByteWritesAreDroppedAndNothingIsAFault) {
  auto &zero = world().AddDevice<sim::Unassigned>(0x00);
  auto &high = world().AddDevice<sim::Unassigned>(0xFF);
  world().bus().MapUnassigned(sim::AddressSpace::kMemory, 0xFED40000, 0x1000, zero);
  world().bus().MapUnassigned(sim::AddressSpace::kIo, 0x408, 4, high);
  EXPECT_EQ(world().bus().Read(0xFED40010, 4), 0u);
  world().bus().Write(0xFED40010, 2, 0x1234);
  EXPECT_EQ(world().bus().Read(0xFED40010, 2), 0u);
  EXPECT_EQ(world().bus().IoRead(0x408, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(world().guest_errors().empty());
  EXPECT_EQ(world().trace().entries().back().device, "nothing");
  // Outside the ranges the bus still reports the driver's stray access.
  world().bus().Read(0xFED41000, 4);
  world().bus().IoRead(0x40C, 4);
  EXPECT_EQ(world().guest_errors().size(), 2u);
  world().ClearGuestErrors();
}

// A board file with the keys of QEMU's machine, assembled.
const char *kQ35 = R"(
name = "q35"
[timing]
tsc_hz = 1600000000
tsc_table = true
pm_timer_base = 0x600
[lpc]
bridge = "ich9"
acpi_base = 0x0601
acpi_control = 0x80
spi_base = 0
[pcie]
window = "nothing"
nothing_reads = 0x00
[[nothing_decodes]]
port = 0x408
count = 4
reads = 0xFF
[flash]
window_size = 0x400000
outside_reads = 0x00
[[flash.window]]
part = "cfi.pflash01"
base = 0xFFC84000
size = 0x37C000
)";

TEST_F(NothingDecodesTest, TheQ35KeysBuildTheMachineAndWriteBackAsTheyWereRead) {
  sim::BoardFileResult read = sim::ParseBoardFile(kQ35, "q35.toml", ".");
  ASSERT_TRUE(read.ok()) << read.problems.front().ToString();
  const sim::BoardConfig &config = *read.config;
  EXPECT_TRUE(sim::CheckBoardConfig(config).empty());
  sim::AssembleBoard(world(), config);
  EXPECT_EQ(world().bus().Read(0xE00F8040, 1), 0x00u);  // the configuration window: nothing
  world().bus().Write(0xE00F8040, 2, 0x0402);
  EXPECT_EQ(world().bus().IoRead(0x408, 4), 0xFFFFFFFFu);  // the block stays at 0x600
  EXPECT_EQ(world().bus().Read(0xFFBC0000, 2), 0x0000u);   // below the 4 MiB of flash
  EXPECT_EQ(world().bus().Read(0xFFC00000, 1), 0xFFu);     // inside it, erased
  world().bus().Write(0xFFFF0000, 1, 0x90);
  EXPECT_EQ(world().trace().entries().back().reg, "cfi.pflash01 array");
  EXPECT_EQ(world().bus().Read(0xFFFF0000, 2), 0x0000u);  // QEMU's identifier codes
  EXPECT_TRUE(world().guest_errors().empty());
  auto *hz = static_cast<uint64_t *>(world().firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(hz, nullptr);
  EXPECT_EQ(*hz, 1600000000u);

  sim::BoardFileResult again = sim::ParseBoardFile(sim::WriteBoardFile(config), "again.toml", ".");
  ASSERT_TRUE(again.ok()) << again.problems.front().ToString();
  EXPECT_EQ(sim::WriteBoardFile(*again.config), sim::WriteBoardFile(config));
  EXPECT_FALSE(again.config->pcie_window);
  EXPECT_EQ(again.config->flash.window_size, 0x400000u);
  EXPECT_EQ(again.config->flash.window_parts.at(0).base, 0xFFC84000u);
  EXPECT_TRUE(again.config->timing.tsc_table);
  EXPECT_EQ(again.config->nothing_decodes.size(), 1u);
}

TEST(NothingDecodesBoardKeys, WrongValuesAreNamedByKey) {
  struct Case {
    const char *text;
    const char *key;
  };
  const Case kCases[] = {
      {"[timing]\ntsc_hz = 1600000000\n[pcie]\nwindow = \"absent\"\n", "pcie.window"},
      {"[timing]\ntsc_hz = 1600000000\n[lpc]\nbridge = \"ich10\"\n", "lpc.bridge"},
      {"[timing]\ntsc_hz = 1600000000\n[lpc]\nacpi_control = 0x80\n", "lpc.acpi_control"},
      {"[timing]\ntsc_hz = 1600000000\n[flash]\nwindow_size = 0x400100\n", "flash.window_size"},
      {"[timing]\ntsc_hz = 1600000000\n[[nothing_decodes]]\ncount = 4\n", "nothing_decodes"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    sim::BoardFileResult read = sim::ParseBoardFile(c.text, "bad.toml", ".");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.problems.front().ToString().find(c.key), std::string::npos) << read.problems.front().ToString();
  }
  // A flash window too small for the version data table the board writes.
  sim::BoardFileResult small = sim::ParseBoardFile(
      "[timing]\ntsc_hz = 1600000000\n[flash]\nwindow_size = 0x100000\n[version_table]\nproduct = \"x\"\n", "s.toml", ".");
  ASSERT_EQ(small.problems.size(), 1u);
  EXPECT_NE(small.problems[0].ToString().find("flash.window_size"), std::string::npos) << small.problems[0].ToString();
}

}  // namespace

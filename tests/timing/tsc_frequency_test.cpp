// TSC calibration against the ACPI power-management timer, on a fixture of the LPC bridge and the
// timer: the access sequence, the window across the timer's wrap, the arithmetic of the result,
// and the configuration table entry that makes every later driver skip the measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/guids.h"
#include "sim/boards/board_config.h"
#include "sim/chipset/acpi_pm_timer.h"
#include "sim/chipset/lpc_bridge.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint64_t kAcpiBaseRegister = 0xE00F8040;
constexpr uint16_t kTimerPort = 0x408;

using InitializeFn = EFI_STATUS (*)();
using CalibrateFn = UINT64 (*)();

// Counts the image's time-stamp counter reads by standing in for the facade's ReadTsc.
uint64_t g_tsc_reads = 0;

// The virtual time of each spin-loop hint, before it costs its time.
std::vector<uint64_t> g_spin_times;

class TscFrequencyTest : public test::WorldTest {
 protected:
  TscFrequencyTest()
      : lpc_(world().AddPciFunction<sim::PciFunction>({0, 31, 0}, "lpc", 0x8086, 0x0F1C, 0x060100)),
        timer_(world().AddDevice<sim::AcpiPmTimer>(world().pcie(), 0x400, 0x2000)),
        image_(Load()) {
    timer_.Map(world().bus());
    *image_.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
    *image_.Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
    world().on_driver_tsc_read = [] { ++g_tsc_reads; };
    world().on_driver_spin_hint = [] { g_spin_times.push_back(sim::World::Current().clock().NowNs()); };
    g_tsc_reads = 0;
    g_spin_times.clear();
  }

  EFI_STATUS Initialize() { return image_.Function<InitializeFn>("InitializeTscFrequency")(); }
  UINT64 Calibrate() { return image_.Function<CalibrateFn>("CalibrateTscFrequency")(); }

  std::vector<sim::Access> TimerReads(const std::vector<sim::Access> &accesses) {
    std::vector<sim::Access> reads;
    for (const auto &a : accesses)
      if (a.space == sim::AddressSpace::kIo) reads.push_back(a);
    return reads;
  }
  static uint32_t Ticks(const sim::Access &from, const sim::Access &to) {
    return static_cast<uint32_t>(to.value - from.value) & sim::kPmTimerMask;
  }
  // The TSC counts between the read after the start sample and the read after the last sample,
  // times 1000.
  uint64_t ExpectedHz(const std::vector<sim::Access> &reads) {
    auto tsc = [&](uint64_t ns) {
      return static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * world().tsc_hz()) / 1'000'000'000u);
    };
    uint64_t io = world().bus().cost().io_ns;
    return (tsc(reads.back().time_ns + io) - tsc(reads.front().time_ns + io)) * 1000;
  }
  // Every read but the last is within the window; the last is the first past it.
  void ExpectWindowEndsAtFirstReadPast3579Ticks(const std::vector<sim::Access> &reads) {
    ASSERT_GE(reads.size(), 2u);
    for (size_t i = 1; i + 1 < reads.size(); ++i) EXPECT_LE(Ticks(reads[0], reads[i]), 3579u) << "read " << i;
    EXPECT_GT(Ticks(reads[0], reads.back()), 3579u);
    for (const auto &r : reads) {
      EXPECT_EQ(r.address, kTimerPort);
      EXPECT_EQ(r.width, 4);
    }
  }
  // The first poll follows the start sample at once; after that one pause between two polls, and
  // none once the window has closed.
  void ExpectOnePauseBetweenPolls(const std::vector<sim::Access> &reads) {
    ASSERT_GE(reads.size(), 2u);
    uint64_t io = world().bus().cost().io_ns;
    EXPECT_EQ(g_spin_times.size(), reads.size() - 2);
    for (size_t i = 0; i + 1 < reads.size(); ++i) {
      size_t pauses = std::count_if(g_spin_times.begin(), g_spin_times.end(), [&](uint64_t t) {
        return t >= reads[i].time_ns + io && t < reads[i + 1].time_ns;
      });
      EXPECT_EQ(pauses, i == 0 ? 0u : 1u) << "between reads " << i << " and " << i + 1;
    }
  }

  sim::PciFunction &lpc_;
  sim::AcpiPmTimer &timer_;
  sim::LoadedImage &image_;
};

TEST_F(TscFrequencyTest, EnablesTheAcpiDecodeMeasuresAndPublishes) {
  lpc_.SetPowerOn(0x40, 2, 0x0000);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  std::vector<sim::Access> accesses = world().trace().Since(mark);

  // One byte read of the ACPI base register, the enable written as a word, then only the timer.
  ASSERT_GE(accesses.size(), 4u);
  EXPECT_TRUE(accesses[0].IsRead());
  EXPECT_EQ(accesses[0].address, kAcpiBaseRegister);
  EXPECT_EQ(accesses[0].width, 1);
  EXPECT_TRUE(accesses[1].IsWrite());
  EXPECT_EQ(accesses[1].address, kAcpiBaseRegister);
  EXPECT_EQ(accesses[1].width, 2);
  EXPECT_EQ(accesses[1].value, 0x0402u);
  std::vector<sim::Access> reads = TimerReads(accesses);
  EXPECT_EQ(reads.size(), accesses.size() - 2);
  ExpectWindowEndsAtFirstReadPast3579Ticks(reads);
  ExpectOnePauseBetweenPolls(reads);
  EXPECT_EQ(g_tsc_reads, 2u);
  // Left enabled.
  EXPECT_EQ(lpc_.Get(0x40, 2), 0x0402u);

  auto *published = static_cast<UINT64 *>(firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(published, nullptr);
  const sim::PoolBlock *block = firmware().memory().FindPool(published);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 8u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(block->owner, image_.name());
  EXPECT_EQ(*published, ExpectedHz(reads));
  // The window is taken as 1 ms. It lasts more than 3579 ticks (-150 ppm) and closes within one
  // poll of the 3580th (about 3.6 ticks, +1150 ppm).
  double ppm = (double(*published) - double(world().tsc_hz())) / double(world().tsc_hz()) * 1e6;
  EXPECT_GT(ppm, -150.0);
  EXPECT_LT(ppm, 1300.0);
}

TEST_F(TscFrequencyTest, LeavesAnEnabledAcpiBaseUnwritten) {
  lpc_.SetPowerOn(0x40, 2, 0x0402);
  size_t mark = world().trace().Mark();
  Calibrate();
  for (const auto &a : world().trace().Since(mark)) EXPECT_FALSE(a.IsWrite()) << std::hex << a.address;
}

// With the decode off, the register is written whole from AcpiIoBase, not or-ed into what it held.
TEST_F(TscFrequencyTest, WritesTheAcpiBaseFreshWhenItsDecodeIsOff) {
  for (uint16_t held : {uint16_t(0x0401), uint16_t(0x047D), uint16_t(0x0000)}) {
    SCOPED_TRACE(held);
    lpc_.Set(0x40, 2, held);
    size_t mark = world().trace().Mark();
    Calibrate();
    std::vector<sim::Access> accesses = world().trace().Since(mark);
    ASSERT_GE(accesses.size(), 2u);
    EXPECT_TRUE(accesses[0].IsRead());
    EXPECT_EQ(accesses[0].width, 1);
    EXPECT_TRUE(accesses[1].IsWrite());
    EXPECT_EQ(accesses[1].address, kAcpiBaseRegister);
    EXPECT_EQ(accesses[1].width, 2);
    EXPECT_EQ(accesses[1].value, 0x0402u);
    size_t writes = std::count_if(accesses.begin(), accesses.end(), [](const sim::Access &a) { return a.IsWrite(); });
    EXPECT_EQ(writes, 1u);
  }
}

TEST_F(TscFrequencyTest, EndsAfterTheSameTicksAcrossTheTimerWrap) {
  lpc_.SetPowerOn(0x40, 2, 0x0402);
  for (uint32_t start : {0x000100u, 0xFFFFFFu - 2000u, 0xFFFFFFu - 3579u, 0xFFFFFFu}) {
    SCOPED_TRACE(start);
    timer_.SetCount(start);
    g_spin_times.clear();
    size_t mark = world().trace().Mark();
    UINT64 hz = Calibrate();
    std::vector<sim::Access> reads = TimerReads(world().trace().Since(mark));
    ExpectWindowEndsAtFirstReadPast3579Ticks(reads);
    ExpectOnePauseBetweenPolls(reads);
    // One read is about 3.6 ticks apart: the window closes within that of 3580 ticks.
    EXPECT_LE(Ticks(reads[0], reads.back()), 3584u);
    EXPECT_EQ(hz, ExpectedHz(reads));
  }
}

TEST_F(TscFrequencyTest, SixteenHundredThousandCountsInTheWindowGiveSixteenHundredMegahertz) {
  lpc_.SetPowerOn(0x40, 2, 0x0402);
  // A port read of 1.25 ms closes the window at its first sample; at 1.28 GHz the counter moves
  // exactly 1,600,000 between the two TSC reads.
  world().bus().cost().io_ns = 1'250'000;
  world().set_tsc_hz(1'280'000'000);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Calibrate(), 1'600'000'000u);
  EXPECT_EQ(TimerReads(world().trace().Since(mark)).size(), 2u);
}

TEST_F(TscFrequencyTest, AnEntryAlreadyPublishedIsUsedWithoutTouchingTheHardware) {
  static UINT64 published = 1'234'567'890;
  ASSERT_EQ(firmware().InstallConfigurationTable(gTscFrequencyTableGuid, &published), EFI_SUCCESS);
  size_t entries = firmware().configuration_table().size();
  size_t mark = world().trace().Mark();
  uint64_t before = world().clock().NowNs();

  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_TRUE(world().trace().Since(mark).empty());
  EXPECT_EQ(g_tsc_reads, 0u);
  EXPECT_EQ(world().clock().NowNs(), before);
  EXPECT_EQ(firmware().configuration_table().size(), entries);
  EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), &published);
  EXPECT_EQ(published, 1'234'567'890u);
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
}

TEST_F(TscFrequencyTest, WithoutItsEightBytesNothingIsMeasuredOrPublished) {
  lpc_.SetPowerOn(0x40, 2, 0x0000);
  firmware().faults().pool_allocation.FailNth(1);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  EXPECT_TRUE(world().trace().Since(mark).empty());
  EXPECT_EQ(g_tsc_reads, 0u);
  EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
}

// A timer that does not count ends the wait after PmTimerStuckReads reads of one count: nothing
// is measured or published, and the 8 bytes go back to the pool. One that counted for a while and
// then stopped is given up the same way.
TEST_F(TscFrequencyTest, AStoppedTimerEndsTheWaitAndPublishesNothing) {
  const uint32_t stuck_reads = *image_.Variable<volatile const UINT32>("PmTimerStuckReads");
  EXPECT_EQ(stuck_reads, 65536u);
  for (bool counts_first : {false, true}) {
    SCOPED_TRACE(counts_first ? "stops after counting" : "stopped from the start");
    timer_.Stop(false);
    if (!counts_first) timer_.Stop();
    size_t mark = world().trace().Mark();
    if (counts_first) {
      // Stops some way into the window, at the first spin-loop hint after 200 ticks.
      const uint64_t stop_after_ns = world().clock().NowNs() + 200 * 1'000'000'000ull / sim::kPmTimerHz;
      world().on_driver_spin_hint = [this, stop_after_ns] {
        if (!timer_.stopped() && world().clock().NowNs() > stop_after_ns) timer_.Stop();
      };
    }
    EXPECT_EQ(Initialize(), EFI_DEVICE_ERROR);
    world().on_driver_spin_hint = nullptr;
    std::vector<sim::Access> reads = TimerReads(world().trace().Since(mark));
    ASSERT_GT(reads.size(), stuck_reads);
    // The last PmTimerStuckReads reads and the one before them all show one count.
    for (size_t i = reads.size() - stuck_reads; i < reads.size(); ++i)
      ASSERT_EQ(reads[i].value, reads[i - 1].value) << "read " << i;
    if (counts_first) {
      EXPECT_NE(reads.front().value, reads.back().value);
    } else {
      EXPECT_EQ(reads.size(), stuck_reads + 1u);
    }
    EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
    EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());
  }
}

// A board whose port reads cost a few nanoseconds shows each timer count about a hundred reads in
// a row, so the window takes several times PmTimerStuckReads reads in all. The count of unchanged
// reads starts again whenever the timer moves: the timer counts, and the frequency is published.
TEST_F(TscFrequencyTest, ATimerReadMoreOftenThanItTicksIsNotTakenForStopped) {
  lpc_.SetPowerOn(0x40, 2, 0x0402);
  world().bus().cost().io_ns = 2;
  world().bus().cost().spin_ns = 1;
  const uint32_t stuck_reads = *image_.Variable<volatile const UINT32>("PmTimerStuckReads");
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Initialize(), EFI_SUCCESS);
  std::vector<sim::Access> reads = TimerReads(world().trace().Since(mark));

  ASSERT_GT(reads.size(), 2u * stuck_reads);
  size_t longest = 1;
  for (size_t i = 1, run = 1; i < reads.size(); ++i) {
    run = reads[i].value == reads[i - 1].value ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_GT(longest, 50u);
  EXPECT_LT(longest, stuck_reads);
  ExpectWindowEndsAtFirstReadPast3579Ticks(reads);

  auto *published = static_cast<UINT64 *>(firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(*published, ExpectedHz(reads));
}

}  // namespace

namespace {

// On the built-in board with the ACPI decode switched off, the driver switches it on at the
// built-in base and leaves it on, and measures through the real LPC bridge.
TEST(TscBoardTest, EnablesTheAcpiDecodeOfTheLpcBridgeWhenItIsOff) {
  sim::World world;
  sim::BuildDefaultBoard(world);
  auto *lpc = dynamic_cast<sim::LpcBridge *>(world.pcie().At(sim::LpcBridge::kAddress));
  ASSERT_NE(lpc, nullptr);
  lpc->SetAcpiBaseRegister(0x0400);
  world.loader().Load().Start();

  EXPECT_EQ(lpc->AcpiBaseRegister(), 0x0402);
  auto *frequency = static_cast<UINT64 *>(world.firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(frequency, nullptr);
  EXPECT_NEAR(double(*frequency), double(world.tsc_hz()), double(world.tsc_hz()) * 1e-3);
  EXPECT_TRUE(world.guest_errors().empty()) << world.GuestErrorText();
}

}  // namespace

namespace {

// Without a timer at all the port floats high: the boot goes on without the TSC entry.
TEST(TscBoardTest, WithoutATimerTheBootGoesOnAndNothingIsPublished) {
  sim::World world;
  sim::BoardConfig config = sim::DefaultBoardConfig();
  config.timing.pm_timer = false;
  sim::AssembleBoard(world, config);
  sim::LoadedImage &image = world.loader().Load();
  EXPECT_EQ(image.Start(), EFI_SUCCESS);
  bool found = false;
  for (const sim::ImageStep &step : world.steps()) {
    if (step.name != "InitializeTscFrequency") continue;
    found = true;
    EXPECT_EQ(step.status, EFI_DEVICE_ERROR);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(world.firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
  EXPECT_NE(world.firmware().LocateProtocol(gChipsetServicesProtocolGuid), nullptr);
  EXPECT_EQ(world.steps().back().name, "BootScriptInit") << "every initialiser ran";
  for (const sim::GuestErrorRecord &e : world.guest_errors()) EXPECT_EQ(e.source, "bus") << e.message;
}

}  // namespace

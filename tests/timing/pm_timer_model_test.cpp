// The ACPI power-management timer model: a 24-bit count of the virtual clock at 3.579545 MHz,
// answering only while the LPC bridge decodes the ACPI range at its base.
#include <gtest/gtest.h>

#include "sim/chipset/acpi_pm_timer.h"
#include "tests/support/fixture.h"

namespace {

class PmTimerModelTest : public test::WorldTest {
 protected:
  PmTimerModelTest()
      : lpc_(world().AddPciFunction<sim::PciFunction>({0, 31, 0}, "lpc", 0x8086, 0x0F1C, 0x060100)),
        timer_(world().AddDevice<sim::AcpiPmTimer>(world().pcie(), 0x400, 0x10)) {
    lpc_.SetPowerOn(0x40, 2, 0x0402);
    timer_.Map(world().bus());
  }
  uint64_t In() { return world().bus().IoRead(0x408, 4); }

  sim::PciFunction &lpc_;
  sim::AcpiPmTimer &timer_;
};

TEST_F(PmTimerModelTest, CountsTheVirtualClockIn24Bits) {
  world().bus().cost().io_ns = 0;
  EXPECT_EQ(In(), 0x10u);
  world().clock().AdvanceNs(1'000'000'000);  // one second: 3579545 ticks
  EXPECT_EQ(In(), 0x10u + 3'579'545u);
  world().clock().AdvanceNs(279);  // less than one tick (279.4 ns)
  EXPECT_EQ(In(), 0x10u + 3'579'545u);
  world().clock().AdvanceNs(1);
  EXPECT_EQ(In(), 0x10u + 3'579'546u);

  timer_.SetCount(0xFFFFFE);
  world().clock().AdvanceNs(3 * 280);  // three ticks: across the wrap, bits 31:24 stay clear
  EXPECT_EQ(In(), 0x000001u);
  world().ResetChipset();
  EXPECT_EQ(In(), 0x10u);
}

TEST_F(PmTimerModelTest, AReadCostsTheBoardsIoTime) {
  world().bus().cost().io_ns = 2'000;
  uint64_t before = world().clock().NowNs();
  In();
  EXPECT_EQ(world().clock().NowNs() - before, 2'000u);
}

TEST_F(PmTimerModelTest, FloatsHighWithoutTheBridgesDecodeOrAtAnotherBase) {
  for (uint16_t abase : {uint16_t(0x0400), uint16_t(0x0502), uint16_t(0x0482)}) {
    SCOPED_TRACE(abase);
    lpc_.Set(0x40, 2, abase);
    EXPECT_EQ(In(), 0xFFFFFFFFu);
    EXPECT_EQ(world().guest_errors().size(), 1u);
    world().ClearGuestErrors();
  }
  lpc_.Set(0x40, 2, 0x0402);
  EXPECT_NE(In(), 0xFFFFFFFFu);
}

TEST_F(PmTimerModelTest, IsAReadOnly32BitRegister) {
  EXPECT_EQ(world().bus().IoRead(0x408, 2), 0xFFFFu);
  EXPECT_EQ(world().guest_errors().size(), 1u);
  world().ClearGuestErrors();
  timer_.Write(0, 4, 0);
  EXPECT_EQ(world().guest_errors().size(), 1u);
  world().ClearGuestErrors();
}

}  // namespace

// ICH9's LPC bridge as QEMU's q35 answers it: PMBASE keeps what is written in 15:7 and 1:0, the
// decode enable is ACPI_CNTL bit 7, and the ACPI block with its PM timer moves with the base.
#include <gtest/gtest.h>

#include "sim/chipset/acpi_pm_timer.h"
#include "sim/chipset/ich9_lpc.h"
#include "tests/support/fixture.h"

namespace {

// Builds an LPC bridge and a PM timer at base 0x600 and ties them with a callback, so that
// configuration writes to the bridge decide where the timer answers. The tests change the bridge
// through Config and probe through In, where all ones means that no timer answered.
class Ich9AcpiBlockTest : public test::WorldTest {
 protected:
  Ich9AcpiBlockTest()
      : lpc_(world().AddPciFunction<sim::Ich9LpcBridge>({0, 31, 0})),
        timer_(world().AddDevice<sim::AcpiPmTimer>(world().pcie(), 0x600, 0x10)) {
    lpc_.SetPowerOn(0x40, 4, 0x0601);
    lpc_.SetAcpiControl(0x80);
    timer_.Map(world().bus());
    lpc_.OnAcpiBlockMoved([this](uint16_t base) { timer_.MoveTo(base); });
  }
  uint64_t In(uint16_t port) { return world().bus().IoRead(port, 4); }
  // Device 31 shifted left by 15 is 0xF8000, which puts function 0:31.0 at 0xE00F8000 in a
  // configuration window at 0xE0000000.
  void Config(uint16_t offset, unsigned width, uint64_t value) {
    world().bus().Write(0xE00F8000 + offset, width, value);
  }

  sim::Ich9LpcBridge &lpc_;
  sim::AcpiPmTimer &timer_;
};

TEST_F(Ich9AcpiBlockTest, ThePmTimerAnswersWherePmbaseAndAcpiCntlPutIt) {
  struct Case {
    const char *what;
    uint16_t offset;
    unsigned width;
    uint64_t value;
    uint32_t pmbase;      // read back
    uint16_t counting;    // the port whose timer counts, 0: none
  };
  // The order of the rows matters: they run on one bridge, and the ACPI_CNTL rows still read back
  // the 0x0400 left by the row before them. That 0x0400 is 0x047C with bits 6:2 (0x7C) dropped.
  const Case kCases[] = {
      {"as the firmware left it", 0x40, 4, 0x0601, 0x0601, 0x608},
      {"the driver's ABASE write", 0x40, 2, 0x0402, 0x0402, 0x408},
      {"bit 1 is no enable here", 0x40, 2, 0x0500, 0x0500, 0x508},
      {"reserved bits 6:2 read 0", 0x40, 4, 0xFFFF047C, 0x0400, 0x408},
      {"ACPI_EN clear", 0x44, 1, 0x00, 0x0400, 0},
      {"ACPI_EN set again", 0x44, 1, 0x80, 0x0400, 0x408},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Config(c.offset, c.width, c.value);
    EXPECT_EQ(world().bus().Read(0xE00F8040, 4), c.pmbase);
    for (uint16_t port : {0x408, 0x508, 0x608}) {
      // A read that no device answers records a guest error, so the list is emptied before the
      // next probe.
      world().ClearGuestErrors();
      uint64_t value = In(port);
      EXPECT_EQ(value != 0xFFFFFFFF, port == c.counting) << port;
    }
  }
  world().ClearGuestErrors();
}

TEST_F(Ich9AcpiBlockTest, AResetPutsTheBlockBackAndTheSpiBaseTakesNoWrite) {
  lpc_.SetPowerOn(0x54, 4, 0);
  Config(0x40, 2, 0x0402);
  Config(0x54, 4, 0xFED01002);
  EXPECT_EQ(world().bus().Read(0xE00F8054, 4), 0u);
  EXPECT_NE(In(0x408), 0xFFFFFFFFu);
  world().ResetChipset();
  // The low byte of the power-on value 0x0601.
  EXPECT_EQ(world().bus().Read(0xE00F8040, 1), 0x01u);
  EXPECT_NE(In(0x608), 0xFFFFFFFFu);
  EXPECT_TRUE(world().guest_errors().empty());
}

}  // namespace

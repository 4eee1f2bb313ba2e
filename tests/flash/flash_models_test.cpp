// The flash hardware models on their own: the SPI controller and its part, the flash window with
// its JEDEC and firmware hub parts, and the LPC bridge's base registers. They refuse what the
// hardware refuses, so a driver that programs them wrongly fails its test.
#include <gtest/gtest.h>

#include <string>

#include "sim/chipset/flash_window.h"
#include "sim/chipset/lpc_bridge.h"
#include "sim/chipset/spi_controller.h"
#include "tests/support/fixture.h"

namespace {

// Drives the flash hardware models directly through a simulated world's bus, with no driver in
// between, and compares register values and logged guest errors with what is expected. The SPI
// tests program a cycle with Go, let simulated time pass in WaitDone, and empty the error log with
// TakeErrors so that the next step sees only its own errors. The window tests write command bytes
// and read an ID address, where the answer is either the stored image or the part's ID. The bridge
// test uses a world of its own.
constexpr uint64_t kBase = 0xFED01000;

class SpiModelTest : public test::WorldTest {
 protected:
  // The controller must be mapped at kBase before Read and Write can reach it. The four ID bytes
  // fix the expected data: EF arrives first and lands in the lowest byte.
  SpiModelTest() : spi_(world().AddDevice<sim::SpiController>()) {
    world().bus().MapMemory(kBase, sim::kSpiWindowSize, spi_);
    spi_.AttachFlash(sim::SpiFlashConfig{.name = "part", .jedec_id = {0xEF, 0x40, 0x17, 0x99},
                                         .legacy_id = {0xEF, 0x16}, .size = 0x800000});
  }
  uint64_t Read(uint16_t offset, unsigned width) { return world().bus().Read(kBase + offset, width); }
  void Write(uint16_t offset, unsigned width, uint64_t value) { world().bus().Write(kBase + offset, width, value); }
  // A cycle of menu slot 0 with `types` for it; `count` data bytes when non-zero.
  void Go(uint8_t opcode, uint16_t types, unsigned count, bool atomic = false) {
    // The opcode and its type go in first, because the control write sets bit 9, which starts the
    // cycle, and a running cycle refuses register changes. The length field holds count - 1 and
    // bit 22 says there is data: a count of 3 gives 0x00420000 beside the start bit. A count of 0
    // leaves both clear, which also keeps count - 1 from wrapping.
    Write(0x98, 4, opcode);
    Write(0x96, 2, types);
    uint32_t control = 1u << 9 | (atomic ? 1u << 10 : 0);
    if (count != 0) control |= (1u << 22) | ((count - 1) << 16);
    Write(0x90, 4, control);
  }
  uint16_t WaitDone() {
    // Nothing is polled: simulated time moves only when advanced. 100 us far exceeds these cycles;
    // even the six-byte ID read is 56 bits, or 2.8 us at 20 MHz. In the result, bit 0 means in
    // progress, bit 2 done and bit 3 cycle error.
    world().clock().AdvanceUs(100);
    return uint16_t(Read(0x90, 2));
  }
  std::string TakeErrors() {
    // The text is copied out before the log is cleared, so a second call returns only errors
    // logged since the first.
    std::string text = world().GuestErrorText();
    world().ClearGuestErrors();
    return text;
  }

  sim::SpiController &spi_;
};

TEST_F(SpiModelTest, ACycleTakesItsBitsTimeAndFillsOnlyTheBytesAskedFor) {
  // The pattern makes untouched bytes visible: after a two-byte read the upper half must still be
  // A5A5.
  Write(0x10, 4, 0xA5A5A5A5);
  Go(0x9F, 0x0000, 2);
  EXPECT_EQ(Read(0x90, 2) & 0x5, 0x1u);  // in progress: 8 + 16 bits at 20 MHz take 1.2 us
  EXPECT_EQ(Read(0x10, 4), 0xA5A5A5A5u);
  EXPECT_EQ(WaitDone() & 0x1D, 0x4u);
  EXPECT_EQ(Read(0x10, 4), 0xA5A540EFu);  // EF first, in bits 7:0
  EXPECT_EQ(spi_.cycles().back().end_ns - spi_.cycles().back().start_ns, 1'200u);

  // Writing ones to bits 2 to 4 clears the finished cycle's status, so the next wait cannot pass
  // on an old done bit.
  Write(0x90, 2, 0x1C);
  Go(0x9F, 0x0000, 6);  // past the part's four ID bytes the line is undriven
  WaitDone();
  EXPECT_EQ(Read(0x10, 4), 0x991740EFu);
  EXPECT_EQ(Read(0x14, 4) & 0xFFFF, 0xFFFFu);

  Write(0x90, 2, 0x1C);
  Write(0x08, 4, 1);
  Go(0x90, 0x0002, 2);  // legacy ID with its address phase; address 1 starts at the device byte
  WaitDone();
  // From address 1 the part sends 16 and then wraps to EF, so the low half reads 0xEF16, the
  // reverse of the order from address 0.
  EXPECT_EQ(Read(0x10, 4) & 0xFFFF, 0xEF16u);
}

TEST_F(SpiModelTest, StatusBitsClearOnlyWhereAOneIsWritten) {
  Go(0x9F, 0x0000, 3);
  WaitDone();
  Write(0x90, 2, 0x0008);  // FCERR only: CDS stays
  EXPECT_EQ(Read(0x90, 2) & 0x1D, 0x4u);
  Write(0x90, 2, 0x001C);
  EXPECT_EQ(Read(0x90, 2) & 0x1D, 0x0u);
}

TEST_F(SpiModelTest, AMisframedCycleOrAMissingPartEndsInACycleError) {
  Go(0x9F, 0x0002, 3);  // typed with an address phase the read-ID does not take
  EXPECT_EQ(WaitDone() & 0x0C, 0x8u);
  EXPECT_NE(TakeErrors().find("frames it without an address"), std::string::npos);
  Write(0x90, 2, 0x1C);

  Go(0x9F, 0x0001, 3);  // data written to a command that sends data
  EXPECT_EQ(WaitDone() & 0x0C, 0x8u);
  EXPECT_FALSE(TakeErrors().empty());
  Write(0x90, 2, 0x1C);

  spi_.DetachFlash();
  Go(0x9F, 0x0000, 3);
  EXPECT_EQ(WaitDone() & 0x0C, 0x8u);
  EXPECT_TRUE(TakeErrors().empty());  // an empty chip select is the board's, not the driver's
}

TEST_F(SpiModelTest, AnAtomicCycleSendsThePrefixThenTheCommandThenReadsTheStatus) {
  // The low byte, 06, is the prefix this cycle sends. It has to be written before Go, since the
  // register is locked once the cycle runs.
  Write(0x94, 2, 0x5006);
  Go(0x9F, 0x0000, 3, true);
  WaitDone();
  const auto &history = spi_.flash()->history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].opcode, 0x06);
  EXPECT_EQ(history[1].opcode, 0x9F);
  EXPECT_EQ(history[2].opcode, 0x05);
  // The write enable set by prefix 06 is still on, because reading the ID does not use it up.
  EXPECT_TRUE(spi_.flash()->write_enabled());
}

TEST_F(SpiModelTest, AGoWhileBusyIsRefusedAndANeverEndingCycleStaysInProgress) {
  spi_.set_never_completes(true);
  Go(0x9F, 0x0000, 3);
  world().clock().AdvanceUs(1'000'000);
  EXPECT_EQ(Read(0x90, 2) & 0x5, 0x1u);
  // A bare start bit is enough to be refused. The cycle list still holds one entry, which also
  // shows that a cycle is listed when it starts, not when it ends.
  Write(0x90, 4, 1u << 9);
  EXPECT_EQ(spi_.cycles().size(), 1u);
  EXPECT_NE(TakeErrors().find("in progress"), std::string::npos);
  world().ResetChipset();
  EXPECT_EQ(Read(0x90, 2), 0u);
}

TEST_F(SpiModelTest, ACycleInProgressTakesNoChangeToItsRegistersAndLogsACycleError) {
  Write(0x10, 4, 0xA5A5A5A5);
  Go(0x9F, 0x0000, 3);
  // Clearing the status bits with the control as it stands is no change to the cycle.
  Write(0x90, 2, Read(0x90, 2) | 0x1C);
  EXPECT_TRUE(TakeErrors().empty());

  struct Change {
    uint16_t offset;
    unsigned width;
    uint64_t value;
  };
  // Each row differs from what the register holds, even if only in part: 0x0102039F keeps slot 0's
  // 9F and changes the other slots, and 0x00410000 asks for two data bytes in place of three. The
  // last row mixes status clears with a changed control bit, so it is refused where the plain
  // clear above was not.
  const Change kChanges[] = {
      {0x08, 4, 0x1000}, {0x10, 4, 0}, {0x94, 2, 0x5006}, {0x96, 2, 0xFFFF},
      {0x98, 4, 0x0102039F}, {0x9C, 4, 0x05}, {0x90, 4, 0x00410000}, {0x90, 2, 0x101C},
  };
  for (const Change &c : kChanges) {
    SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.width));
    Write(c.offset, c.width, c.value);
    EXPECT_NE(TakeErrors().find("while a cycle is in progress"), std::string::npos);
  }
  EXPECT_EQ(spi_.registers().faddr, 0u);
  EXPECT_EQ(spi_.registers().preop, 0u);
  EXPECT_EQ(spi_.registers().optype, 0u);
  EXPECT_EQ(spi_.registers().opmenu0, 0x9Fu);
  EXPECT_EQ(spi_.registers().opmenu1, 0u);
  // The mask drops the status byte. The start bit does not read back, so only the data flag and
  // the length remain.
  EXPECT_EQ(spi_.registers().ssfs_ssfc & 0xFFFFFF00, 0x00420000u);  // three bytes of data, slot 0

  // The cycle still runs as it was started, and ends with the logged error beside its done bit.
  EXPECT_EQ(WaitDone() & 0x0C, 0x0Cu);
  // The top byte is still A5, so the refused write of 0 to the data register left no trace; the
  // other three bytes are the ID.
  EXPECT_EQ(Read(0x10, 4), 0xA51740EFu);
  // Idle again, the registers take writes.
  Write(0x90, 2, 0x1C);
  Write(0x08, 4, 0x1000);
  EXPECT_EQ(spi_.registers().faddr, 0x1000u);
}

TEST_F(SpiModelTest, RegistersTakeOnlyTheirWidthAndRefuseReadOnlyAndReservedWrites) {
  struct Bad {
    bool write;
    uint16_t offset;
    unsigned width;
    uint64_t value;
    const char *says;
  };
  // Each row must log an error containing its own text, so an access refused for a different
  // reason fails too. The value is unused in the read rows.
  const Bad kBad[] = {
      {true, 0x94, 4, 0xF2780606, "wrong width"},  // prefixes and types merged into one write
      {false, 0x98, 2, 0, "wrong width"},
      {true, 0x90, 1, 0x1C, "wrong width"},
      {false, 0xFC, 4, 0, "wrong width"},
      {true, 0x11, 2, 0, "misaligned"},
      {true, 0x10, 2, 0, "32 bits wide"},
      {true, 0x04, 4, 0, "read-only"},
      {true, 0xB4, 4, 0, "read-only"},
      {false, 0x60, 4, 0, "no register"},
      {true, 0x08, 4, 0x80000000, "reserved"},
      {true, 0xB0, 4, 0x3, "reserved"},
      {true, 0xC8, 4, 0x00800000, "reserved"},
      {true, 0x90, 4, 0x00800000, "reserved"},
  };
  for (const Bad &bad : kBad) {
    SCOPED_TRACE(std::to_string(bad.offset) + "/" + std::to_string(bad.width));
    if (bad.write) Write(bad.offset, bad.width, bad.value);
    else Read(bad.offset, bad.width);
    EXPECT_NE(TakeErrors().find(bad.says), std::string::npos);
  }
  Write(0xC4, 4, 0x0080FF1F);  // the lower register has the lock bit
  EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(SpiModelTest, TheDescriptorIsFetchedFromThePartAndReadThroughTheSelectRegister) {
  // Without a descriptor this register reads 0, and writing one into the part is not enough: the
  // reset must come between the write and the reads below.
  EXPECT_EQ(Read(0x04, 4), 0u);
  sim::WriteFlashDescriptor(*spi_.flash(), 4, 3);
  world().ResetChipset();  // fetched at power-on
  EXPECT_EQ(Read(0x04, 4), 0x4000u);
  Write(0xB0, 4, 0x0);
  EXPECT_EQ(Read(0xB4, 4), sim::kFlashDescriptorSignature);
  Write(0xB0, 4, 0x4);
  EXPECT_EQ(Read(0xB4, 4) & 0x3FF, 0x103u);  // components at 0x30, two of them
  Write(0xB0, 4, 0x1000);
  EXPECT_EQ(Read(0xB4, 4) & 0x3F, 0x1Cu);  // 3 << 3 | 4
}

TEST_F(SpiModelTest, TheModeByteKeepsWhatIsWrittenAndReturnsToItsPowerOnValue) {
  spi_.set_mode_power_on(0x0D);
  Write(0xFC, 1, 0x01);
  EXPECT_EQ(Read(0xFC, 1), 0x01u);
  world().ResetChipset();
  EXPECT_EQ(Read(0xFC, 1), 0x0Du);
}

class WindowModelTest : public test::WorldTest {
 protected:
  WindowModelTest() : window_(sim::EnsureFlashWindow(world())) {
    // The same two bytes sit at both ID addresses, so 0x3412 there means the array is showing and
    // anything else means a part is answering. No part is added here; each test picks its own, as
    // both kinds cover the same range.
    uint8_t image[2] = {0x12, 0x34};
    window_.WriteImage(0xFFBC0000, image, 2);
    window_.WriteImage(0xFFFF0000, image, 2);
  }
  uint64_t Read16(uint64_t address) { return world().bus().Read(address, 2); }
  void Write8(uint64_t address, uint8_t value) { world().bus().Write(address, 1, value); }
  sim::LpcFlash &Jedec() {
    // The ID address lies below the part's own range, which starts at 0xFFF00000. A 16-bit read
    // there gives the manufacturer in the low byte and the device in the high one: 0x5ABF.
    return window_.AddPart({.name = "jedec", .protocol = sim::LpcFlashProtocol::kJedec, .manufacturer = 0xBF,
                            .device = 0x5A, .base = 0xFFF00000, .size = 0x100000, .id_address = 0xFFBC0000,
                            .unlock1 = 0xFFF05555, .unlock2 = 0xFFF02AAA});
  }
  sim::LpcFlash &Hub() {
    return window_.AddPart({.name = "hub", .protocol = sim::LpcFlashProtocol::kFirmwareHub, .manufacturer = 0x89,
                            .device = 0xAC, .base = 0xFFF00000, .size = 0x100000, .id_address = 0xFFFF0000});
  }

  sim::FlashWindow &window_;
};

TEST_F(WindowModelTest, AJedecPartAnswersItsIdOnlyAfterTheWholeUnlockSequence) {
  sim::LpcFlash &part = Jedec();
  struct Sequence {
    const char *what;
    std::vector<std::pair<uint64_t, uint8_t>> writes;
    bool identifies;
  };
  const Sequence kSequences[] = {
      {"AA 55 90", {{0xFFF05555, 0xAA}, {0xFFF02AAA, 0x55}, {0xFFF05555, 0x90}}, true},
      {"unlock addresses swapped", {{0xFFF02AAA, 0xAA}, {0xFFF05555, 0x55}, {0xFFF05555, 0x90}}, false},
      {"55 missing", {{0xFFF05555, 0xAA}, {0xFFF05555, 0x90}}, false},
      {"90 at the second address", {{0xFFF05555, 0xAA}, {0xFFF02AAA, 0x55}, {0xFFF02AAA, 0x90}}, false},
      {"a stray write in between", {{0xFFF05555, 0xAA}, {0xFFF10000, 0x00}, {0xFFF02AAA, 0x55}, {0xFFF05555, 0x90}},
       false},
      {"firmware hub command", {{0xFFFF0000, 0x90}}, false},
  };
  for (const Sequence &s : kSequences) {
    SCOPED_TRACE(s.what);
    for (auto [address, value] : s.writes) Write8(address, value);
    EXPECT_EQ(Read16(0xFFBC0000), s.identifies ? 0x5ABFu : 0x3412u);
    EXPECT_EQ(Read16(0xFFFF0000), 0x3412u);  // the rest of the window still shows the image
    // F0 ends ID mode after the row that identifies, and closes the failed rows as well, so each
    // sequence starts with the part showing its array.
    Write8(0xFFF05555, 0xF0);
    EXPECT_TRUE(part.InReadArray());
    EXPECT_EQ(Read16(0xFFBC0000), 0x3412u);
  }
}

TEST_F(WindowModelTest, AFirmwareHubPartIdentifiesAfter90AndReadsArrayAfterFFOrAnUnknownCommand) {
  sim::LpcFlash &part = Hub();
  for (uint8_t back : {uint8_t(0xFF), uint8_t(0xF0), uint8_t(0xAA)}) {
    SCOPED_TRACE(int(back));
    Write8(0xFFFF0000, 0x90);
    EXPECT_EQ(Read16(0xFFFF0000), 0xAC89u);
    Write8(0xFFFF0000, back);
    EXPECT_TRUE(part.InReadArray());
    EXPECT_EQ(Read16(0xFFFF0000), 0x3412u);
  }
}

TEST_F(WindowModelTest, WritesNoPartDecodesAreDroppedAndWideCommandsAreRefused) {
  // No part has been added yet, so neither this write nor the four-byte one has a taker, and
  // neither is an error. Adding the part earlier would put the checks for dropped and refused
  // writes on different ground.
  Write8(0xFFC00000, 0x90);
  world().bus().Write(0xFF800000, 4, 0xFFFFFFFF);
  EXPECT_TRUE(world().guest_errors().empty());
  Jedec();
  world().bus().Write(0xFFF05555, 2, 0x00AA);
  EXPECT_NE(world().GuestErrorText().find("single bytes"), std::string::npos);
  world().ClearGuestErrors();
  EXPECT_EQ(window_.ImageByte(0xFFBC0001), 0x34u);
  // The image is two bytes long, so the next address shows the window's fill value, FF.
  EXPECT_EQ(window_.ImageByte(0xFFBC0002), 0xFFu);
}

TEST(LpcBridgeModelTest, ItsBaseRegistersAreReadOnlyToTheDriver) {
  sim::World world;
  sim::LpcBridge &lpc = sim::EnsureLpcBridge(world);
  lpc.SetSpiBaseRegister(0xFED01002);
  lpc.SetAcpiBaseRegister(0x0402);
  // Asking again returns the same bridge, with the values already set, and does not add a second
  // one.
  EXPECT_EQ(&sim::EnsureLpcBridge(world), &lpc);
  uint64_t sbase = sim::PcieConfigSpace::AddressOf(sim::LpcBridge::kAddress, 0x54);
  EXPECT_EQ(world.bus().Read(sbase, 4), 0xFED01002u);
  world.bus().Write(sbase, 4, 0);
  world.bus().Write(sim::PcieConfigSpace::AddressOf(sim::LpcBridge::kAddress, 0x40), 1, 0);
  // One error for each write. The registers keep their values, and SpiBase gives the address
  // without the low bits: 0xFED01002 becomes 0xFED01000.
  EXPECT_EQ(world.guest_errors().size(), 2u);
  EXPECT_EQ(lpc.SpiBase(), 0xFED01000u);
  EXPECT_EQ(lpc.AcpiBaseRegister(), 0x0402u);
}

}  // namespace

// The SPI controller as the driver programs it: the set-up at load, the register sequence of an
// identification, the capabilities and size tables, and the faults of the board it survives.
#include <gtest/gtest.h>

#include <vector>

#include "platform/protocols/flash_device.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

using IdentifyFn = EFI_STATUS (*)(FLASH_DEVICE *);
using RunCycleFn = EFI_STATUS (*)(UINT32, UINT8, UINT8, BOOLEAN, BOOLEAN, BOOLEAN);

struct Expected {
  char kind;  // 'R' read, 'W' write
  uint16_t offset;
  unsigned width;
  uint64_t value;
};

void ExpectSequence(const std::vector<sim::Access> &accesses, const std::vector<Expected> &expected) {
  ASSERT_EQ(accesses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("access " + std::to_string(i));
    const sim::Access &a = accesses[i];
    EXPECT_EQ(a.IsRead() ? 'R' : 'W', expected[i].kind);
    EXPECT_EQ(a.address, kSpiBase + expected[i].offset);
    EXPECT_EQ(a.width, expected[i].width);
    EXPECT_EQ(a.value, expected[i].value);
  }
}

class SpiControllerTest : public FlashTest {
 protected:
  uint64_t Reg(uint16_t offset, unsigned width) { return world().bus().Peek(kSpiBase + offset, width); }
};

TEST_F(SpiControllerTest, InitialisationFindsTheBaseAndMarksItsWindowForRuntime) {
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(*image.Variable<UINT64>("mSpiBase"), kSpiBase);
  EXPECT_EQ(*image.Variable<UINT64>("mFlashBaseAddress"), 0xFFC00000u);
  const auto &calls = firmware().memory_space_attribute_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].base, kSpiBase);
  EXPECT_EQ(calls[0].length, 0x1000u);
  EXPECT_EQ(calls[0].attributes, EFI_MEMORY_RUNTIME);

  // The set-up touches nothing but SBASE: read whole once for the base, and again for the window
  // it marks.
  const sim::ImageStep *step = nullptr;
  for (const sim::ImageStep &s : world().steps())
    if (s.name == "SpiInitialize") step = &s;
  ASSERT_NE(step, nullptr);
  std::vector<sim::Access> accesses;
  for (const sim::Access &a : world().trace().accesses())
    if (a.time_ns >= step->start_ns && a.time_ns < step->end_ns) accesses.push_back(a);
  ASSERT_EQ(accesses.size(), 2u);
  for (const sim::Access &a : accesses) {
    EXPECT_TRUE(a.IsRead());
    EXPECT_EQ(a.address, 0xE00F8054u);
    EXPECT_EQ(a.width, 4u);
    EXPECT_EQ(a.value, sim::kDefaultSpiBaseRegister);
  }

  // The window marked is the one SBASE names when it is marked.
  flash().lpc().SetSpiBaseRegister(0xFED05002);
  EXPECT_EQ(image.Function<EFI_STATUS (*)()>("SetSpiRuntimeAttribute")(), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].base, 0xFED05000u);
}

TEST_F(SpiControllerTest, AnIdentificationProgramsTheControllerInThisExactSequence) {
  sim::LoadedImage &image = Boot();
  spi().Reset();  // power-on control values, so every read-modify-write below is exact
  spi().flash()->ClearHistory();
  size_t cycles = spi().cycles().size();
  size_t mark = world().trace().Mark();
  size_t spans = world().trace().SpanMark();

  EXPECT_EQ(image.Function<IdentifyFn>("IdentifySpiFlash")(Record(image, 11)), EFI_SUCCESS);

  ExpectSequence(Since(mark), {
      {'W', 0x98, 4, 0x0102209F},  // the record's menu, slots 0 to 3
      {'W', 0x9C, 4, 0x00000503},  // slots 4 to 7
      {'W', 0x96, 2, 0xF27C},      // its opcode types
      {'W', 0x94, 2, 0x0606},      // its prefixes
      {'W', 0x96, 2, 0xF278},      // the ID read's types
      {'W', 0x98, 4, 0x0102039F},  // and its menu
      {'W', 0xC4, 4, 0x2005},      // erase 0x20, 4 KB blocks, 64-byte writes; Flags bit 10 skips the prefix rule
      {'W', 0xC8, 4, 0x2005},
      {'W', 0x10, 4, 0},           // SPI_DATA0 cleared ahead of the cycle
      {'R', 0x90, 2, 0x0000},      // idle
      {'W', 0x90, 2, 0x001C},      // status cleared
      {'W', 0x08, 4, 0},           // flash address 0
      {'R', 0x90, 4, 0x00000000}, {'W', 0x90, 4, 0x00020000},  // three bytes
      {'R', 0x90, 4, 0x00020000}, {'W', 0x90, 4, 0x00020000},  // slot 0
      {'R', 0x90, 4, 0x00020000}, {'W', 0x90, 4, 0x00020000},  // prefix slot 0
      {'R', 0x90, 4, 0x00020000}, {'W', 0x90, 4, 0x00020400},  // atomic
      {'R', 0x90, 4, 0x00020400}, {'W', 0x90, 4, 0x00420400},  // data phase
      {'R', 0x90, 4, 0x00420400}, {'W', 0x90, 4, 0x00420600},  // go
      {'R', 0x90, 2, 0x0401},      // in progress
      {'R', 0x90, 2, 0x0404},      // done, 10 us later
      {'W', 0x90, 2, 0x041C},
      {'R', 0x10, 4, 0x001740EF},  // EF 40 17
      {'R', 0xFC, 1, 0x0D}, {'W', 0xFC, 1, 0x01},  // mode field 3:2 cleared, bit 0 kept
      {'R', 0x04, 4, 0x4000},      // valid descriptor
      {'W', 0xB0, 4, 0x4}, {'R', 0xB4, 4, 0x02040003},  // descriptor map
      {'W', 0xB0, 4, 0x1000}, {'R', 0xB4, 4, 0x04},     // component word: density 4
  });

  std::vector<sim::TimeSpan> stalls;
  for (const sim::TimeSpan &span : world().trace().SpansSince(spans))
    if (span.category == "stall") stalls.push_back(span);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].end_ns - stalls[0].start_ns, 10'000u);

  // The atomic cycle sent the write-enable prefix, the ID read, then the status read.
  std::vector<uint8_t> opcodes;
  for (const sim::SpiCommandRecord &command : spi().flash()->history()) opcodes.push_back(command.opcode);
  EXPECT_EQ(opcodes, (std::vector<uint8_t>{0x06, 0x9F, 0x05}));
  ASSERT_EQ(spi().cycles().size(), cycles + 1);
  EXPECT_EQ(spi().cycles().back().data_bytes, 3u);
  EXPECT_EQ(spi().cycles().back().end_ns - spi().cycles().back().start_ns, 2'800u);  // 56 bits at 20 MHz
}

TEST_F(SpiControllerTest, AMismatchingRecordLeavesItsValuesProgrammedAndTouchesNothingElse) {
  sim::LoadedImage &image = Boot();
  size_t mark = world().trace().Mark();
  // M25PE80: erase 0xDB on 256-byte pages, prefixes 06 00, Flags 0xBE (bit 3, not bit 10).
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifySpiFlash")(Record(image, 18)), EFI_UNSUPPORTED);
  EXPECT_EQ(Reg(0x98, 4), 0x0102039Fu);
  EXPECT_EQ(Reg(0x9C, 4), 0x00000503u);
  EXPECT_EQ(Reg(0x96, 2), 0xF278u);
  EXPECT_EQ(Reg(0x94, 2), 0x0006u);
  EXPECT_EQ(Reg(0xC4, 4), 0xDB14u);  // bits 1:0 = 0 for the 256-byte erase
  EXPECT_EQ(Reg(0xC8, 4), 0xDB14u);
  EXPECT_EQ(Reg(0x10, 4), 0x001740EFu);
  for (const sim::Access &a : Since(mark)) {
    EXPECT_NE(a.address, kSpiBase + 0xFC) << "mode touched";
    EXPECT_NE(a.address, kSpiBase + 0xB0) << "descriptor read";
  }
}

struct CapsCase {
  const char *what;
  uint8_t erase_opcode;
  uint32_t erase_block;
  uint32_t flags;
  uint8_t prefix0, prefix1;
  uint32_t caps;
};

const CapsCase kCapsCases[] = {
    {"256-byte erase", 0xDB, 0x100, 0x00, 0, 0, 0xDB00},
    {"4 KB erase", 0x20, 0x1000, 0x00, 0, 0, 0x2001},
    {"64 KB erase", 0xD8, 0x10000, 0x00, 0, 0, 0xD803},
    {"32 KB erase has no code", 0x52, 0x8000, 0x00, 0, 0, 0x5200},
    {"64-byte writes", 0x20, 0x1000, 0x08, 0, 0, 0x2005},
    {"status write", 0x20, 0x1000, 0x01, 0, 0, 0x2009},
    {"write-enable prefix", 0x20, 0x1000, 0x00, 0x00, 0x06, 0x2011},
    {"enable-status-write prefix", 0x20, 0x1000, 0x00, 0x50, 0x50, 0x2009},
    {"enable-status-write prefix in slot 0 only", 0x20, 0x1000, 0x00, 0x50, 0x00, 0x2009},
    {"enable-status-write prefix in slot 1 only", 0x20, 0x1000, 0x00, 0x00, 0x50, 0x2009},
    {"write-enable prefix in slot 0 only", 0x20, 0x1000, 0x00, 0x06, 0x00, 0x2011},
    {"write enable wins over 50", 0x20, 0x1000, 0x00, 0x50, 0x06, 0x2011},
    {"both rules and Flags bit 0", 0x20, 0x1000, 0x01, 0x06, 0x06, 0x2019},
    {"bit 10 skips the prefix rule", 0x20, 0x1000, 0x400, 0x06, 0x50, 0x2001},
};

TEST_F(SpiControllerTest, ComponentCapabilitiesFollowTheRecord) {
  sim::LoadedImage &image = Boot();
  auto identify = image.Function<IdentifyFn>("IdentifySpiFlash");
  for (const CapsCase &c : kCapsCases) {
    SCOPED_TRACE(c.what);
    SPI_FLASH_INFO info = {.OpcodeMenu = {0x9F, c.erase_opcode, 0x02, 0x01, 0x03, 0x05, 0x00, 0x00},
                           .OpcodeTypes = 0xF27C,
                           .PrefixOpcodes = {c.prefix0, c.prefix1},
                           .Flags = c.flags | 0x30,  // three ID bytes
                           .Reserved1 = 0,
                           .FlashSize = 0x800000,
                           .EraseBlockSize = c.erase_block,
                           .Reserved2 = 0};
    FLASH_DEVICE device = {.Kind = FlashDeviceSpi, .Id = 0x00AA55AA, .TypeInfo = &info};
    EXPECT_EQ(identify(&device), EFI_UNSUPPORTED);
    EXPECT_EQ(Reg(0xC4, 4), c.caps);
    EXPECT_EQ(Reg(0xC8, 4), c.caps);
  }
}

struct SizeCase {
  const char *what;
  std::optional<uint8_t> density0, density1;
  uint32_t flash_size;
  uint8_t size_code;
  uint16_t block_count;
};

const SizeCase kSizeCases[] = {
    {"density 4", 4, std::nullopt, 0x800000, 7, 2048},
    {"densities 4 and 3: the first component only", 4, 3, 0x800000, 7, 2048},
    {"density 0", 0, std::nullopt, 0x80000, 3, 128},
    {"density 1", 1, std::nullopt, 0x100000, 4, 256},
    {"density 2", 2, std::nullopt, 0x200000, 5, 512},
    {"density 3", 3, std::nullopt, 0x400000, 6, 1024},
    {"density 5", 5, 2, 0x1000000, 8, 4096},
    {"invalid density 6", 6, std::nullopt, 0, 0xFF, 0},
    {"invalid density 7", 7, std::nullopt, 0, 0xFF, 0},
    {"no descriptor: sizes stay as built", std::nullopt, std::nullopt, 0xFFFFFFFF, 0xFF, 65535},
};

void PrintTo(const SizeCase &c, std::ostream *out) { *out << c.what; }

class GenericSizeTest : public SpiControllerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(GenericSizeTest, TheGenericRecordTakesItsSizeFromTheDescriptor) {
  const SizeCase &c = GetParam();
  sim::FlashBoardOptions options;
  options.spi_part = sim::SpiPart("N25Q128A");  // no record knows it: the generic one matches
  options.descriptor_density0 = c.density0;
  options.descriptor_density1 = c.density1;
  Configure(options);
  sim::LoadedImage &image = Boot();
  FLASH_DEVICE *generic = Record(image, 22);
  ASSERT_EQ(Current(image), generic);
  EXPECT_EQ(image.Variable<SPI_FLASH_INFO>("mSpiFlashInfo")[21].FlashSize, c.flash_size);
  EXPECT_EQ(generic->SizeCode, c.size_code);
  EXPECT_EQ(generic->BlockCount, c.block_count);
  EXPECT_EQ(generic->BlockSize, 0x10);
}

INSTANTIATE_TEST_SUITE_P(Densities, GenericSizeTest, ::testing::ValuesIn(kSizeCases));

// A generic record without a block size (a platform's own table may hold one) takes its size from
// the descriptor and keeps its block count, rather than dividing by zero.
TEST_F(SpiControllerTest, AGenericRecordWithoutABlockSizeKeepsItsBlockCount) {
  sim::FlashBoardOptions options;
  options.spi_part = sim::SpiPart("N25Q128A");
  options.descriptor_density0 = 4;
  Configure(options);
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(Current(image), Record(image, 22));
  FLASH_DEVICE record = *Record(image, 22);
  SPI_FLASH_INFO info = image.Variable<SPI_FLASH_INFO>("mSpiFlashInfo")[21];
  record.BlockSize = 0;
  record.BlockCount = 1234;
  record.SizeCode = 0;
  info.FlashSize = 0;
  image.Function<VOID (*)(FLASH_DEVICE *, SPI_FLASH_INFO *)>("SpiDecodeFlashSize")(&record, &info);
  EXPECT_EQ(info.FlashSize, 0x800000u);
  EXPECT_EQ(record.SizeCode, 7);
  EXPECT_EQ(record.BlockCount, 1234);
}

TEST_F(SpiControllerTest, AMatchedSpecificRecordKeepsItsSizeWhateverTheDescriptorSays) {
  sim::FlashBoardOptions options;
  options.spi_part = sim::SpiPart("W25Q64BV");
  options.descriptor_density0 = 2;
  Configure(options);
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(Current(image), Record(image, 11));
  EXPECT_EQ(Record(image, 11)->SizeCode, 7);
  EXPECT_EQ(Record(image, 11)->BlockCount, 2048);
  EXPECT_EQ(image.Variable<SPI_FLASH_INFO>("mSpiFlashInfo")[10].FlashSize, 0x800000u);
}

TEST_F(SpiControllerTest, AControllerThatNeverFinishesACycleCostsTheBootAFewMillisecondsARecord) {
  sim::FlashBoardOptions options;
  options.spi_part = sim::SpiPart("W25Q64BV");
  options.never_completes = true;
  Configure(options);
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot();
  // The first cycle never ends; every later record finds the controller busy and starts none.
  EXPECT_EQ(Current(image), Record(image, 22));
  EXPECT_EQ(Kinds(Trials(Since(mark))), std::string(22, 'S'));
  ASSERT_EQ(spi().cycles().size(), 1u);
  EXPECT_FALSE(spi().cycles()[0].completed);
  unsigned address_writes = 0;
  for (const sim::Access &a : Since(mark))
    if (a.IsWrite() && a.address == kSpiBase + 0x08) ++address_writes;
  EXPECT_EQ(address_writes, 1u);
  // Each later record still programs its menu, types, prefixes (and SPI_DATA0 when it has an ID)
  // before it finds the controller busy; the controller drops those writes and logs them. Nothing
  // else reaches the hung cycle: no address, no control field.
  std::vector<sim::GuestErrorRecord> errors = world().guest_errors();
  EXPECT_EQ(errors.size(), 20u * 7u + 6u);
  for (const sim::GuestErrorRecord &e : errors) {
    EXPECT_EQ(e.source, "spi");
    EXPECT_NE(e.message.find("while a cycle is in progress"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("FADDR"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("SSFS"), std::string::npos) << e.message;
  }
  world().ClearGuestErrors();

  const sim::ImageStep *step = nullptr;
  for (const sim::ImageStep &s : world().steps())
    if (s.name == "InitializeFlashDevice") step = &s;
  ASSERT_NE(step, nullptr);
  uint64_t took = step->end_ns - step->start_ns;
  EXPECT_GE(took, 21 * 2'000'000u);  // each of the 21 records with an ID waited out the time-out
  EXPECT_LT(took, 21 * 2'200'000u);

  // A cycle on the busy controller is refused after the time-out without being started.
  mark = world().trace().Mark();
  uint64_t before = world().clock().NowNs();
  EXPECT_EQ(image.Function<RunCycleFn>("SpiRunCycle")(0, 2, 0, FALSE, TRUE, TRUE), EFI_DEVICE_ERROR);
  EXPECT_GE(world().clock().NowNs() - before, 2'000'000u);
  for (const sim::Access &a : Since(mark)) EXPECT_TRUE(a.IsRead() && a.address == kSpiBase + 0x90);
}

TEST_F(SpiControllerTest, ACycleThatFailsReturnsDeviceErrorAndClearsTheStatus) {
  sim::LoadedImage &image = Boot();
  auto run = image.Function<RunCycleFn>("SpiRunCycle");
  EXPECT_EQ(run(0, 2, 0, FALSE, FALSE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Reg(0x10, 4) & 0xFFFFFF, 0x1740EFu);
  spi().DetachFlash();  // nothing answers on the chip select
  EXPECT_EQ(run(0, 2, 0, FALSE, FALSE, TRUE), EFI_DEVICE_ERROR);
  EXPECT_TRUE(spi().cycles().back().error);
  EXPECT_EQ(Reg(0x90, 2) & 0x1F, 0u);
}

// A cycle the controller's protection refuses ends at once with the access error logged and
// nothing on the wire: a device error, and the status is cleared for the next cycle.
TEST_F(SpiControllerTest, ABlockedCycleIsAnAccessErrorAndADeviceError) {
  sim::LoadedImage &image = Boot();
  auto run = image.Function<RunCycleFn>("SpiRunCycle");
  spi().BlockOpcode(0x9F);
  const size_t cycles = spi().cycles().size();
  EXPECT_EQ(run(0, 2, 0, FALSE, FALSE, TRUE), EFI_DEVICE_ERROR);
  ASSERT_EQ(spi().cycles().size(), cycles + 1);
  EXPECT_TRUE(spi().cycles().back().blocked);
  EXPECT_FALSE(spi().cycles().back().error) << "no cycle error: only the access error";
  EXPECT_EQ(Reg(0x90, 2) & 0x1F, 0u) << "done and access error cleared";
}

// Polled every 10 us, the time-out is reached after exactly 201 reads of the status: one at 0 us
// and one after each of the 200 stalls.
TEST_F(SpiControllerTest, TheTimeOutComesAfterExactlyTwoHundredAndOneStatusReads) {
  sim::LoadedImage &image = Boot();
  spi().set_never_completes(true);
  size_t mark = world().trace().Mark();
  size_t spans = world().trace().SpanMark();
  EXPECT_EQ(image.Function<RunCycleFn>("SpiRunCycle")(0, 2, 0, FALSE, FALSE, TRUE), EFI_DEVICE_ERROR);
  std::vector<sim::Access> accesses = Since(mark);
  size_t go = accesses.size();
  for (size_t i = 0; i < accesses.size(); ++i)
    if (accesses[i].IsWrite() && accesses[i].address == kSpiBase + 0x90) go = i;  // the last: SCGO
  ASSERT_LT(go, accesses.size());
  size_t reads = 0;
  for (size_t i = go + 1; i < accesses.size(); ++i) {
    EXPECT_TRUE(accesses[i].IsRead() && accesses[i].address == kSpiBase + 0x90 && accesses[i].width == 2) << i;
    ++reads;
  }
  EXPECT_EQ(reads, 201u);
  size_t stalls = 0;
  for (size_t i = spans; i < world().trace().spans().size(); ++i)
    if (world().trace().spans()[i].category == "stall") ++stalls;
  EXPECT_EQ(stalls, 200u);
}

TEST_F(SpiControllerTest, WithoutAnSpiBaseNothingLowInMemoryIsTouchedAndTheWindowPartIsFound) {
  sim::FlashBoardOptions options;
  options.spi_base_register = 0;
  options.window_parts.push_back(sim::WindowPart("49LF008A"));
  Configure(options);
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(*image.Variable<UINT64>("mSpiBase"), 0u);
  EXPECT_EQ(Current(image), Record(image, 23));
  EXPECT_TRUE(firmware().memory_space_attribute_calls().empty());
  for (const sim::Access &a : world().trace().accesses())
    EXPECT_FALSE(a.space == sim::AddressSpace::kMemory && a.address < 0x100) << std::hex << a.address;
  // Both pointers are still registered, and the current device.
  EXPECT_EQ(registration().registered().size(), 4u + 58u);

  size_t mark = world().trace().Mark();
  EXPECT_EQ(image.Function<IdentifyFn>("IdentifySpiFlash")(Record(image, 22)), EFI_UNSUPPORTED);
  EXPECT_TRUE(Since(mark).empty());
  // Asked directly, the window is not marked either: SBASE still names none.
  EXPECT_EQ(image.Function<EFI_STATUS (*)()>("SetSpiRuntimeAttribute")(), EFI_UNSUPPORTED);
  EXPECT_TRUE(firmware().memory_space_attribute_calls().empty());
}

TEST_F(SpiControllerTest, WithoutDxeServicesTheWindowIsNotMarkedAndThePartIsStillFound) {
  firmware().SetDxeServicesPublished(false);
  sim::LoadedImage &image = Boot();
  EXPECT_TRUE(firmware().memory_space_attribute_calls().empty());
  EXPECT_EQ(image.Function<EFI_STATUS (*)()>("SetSpiRuntimeAttribute")(), EFI_NOT_FOUND);
  EXPECT_EQ(Current(image), Record(image, 11));
}

TEST_F(SpiControllerTest, AnImageBuiltToSkipTheModeRestoreLeavesTheModeByteAlone) {
  sim::LoadedImage &image = Boot(Variant("skip-spi-mode"));
  EXPECT_EQ(Current(image), Record(image, 11));
  EXPECT_EQ(Reg(0xFC, 1), 0x0Du);
}

}  // namespace
}  // namespace flash_test

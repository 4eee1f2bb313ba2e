// The search of the flash device table at load: which record wins on a board with each known part,
// what was tried before it, what the parts answered, and what was registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/protocols/flash_device.h"
#include "tests/flash/flash_fixture.h"

namespace flash_test {
namespace {

char KindOf(int record) {
  if (record <= 22) return 'S';
  return record == 25 || record == 29 ? 'F' : 'L';
}

enum class Bus { kSpiPart, kWindowPart, kEmpty, kStuckLow, kStuckHigh };

struct SearchCase {
  const char *label;
  Bus bus;
  const char *part;  // catalogue name for kSpiPart and kWindowPart
  bool without_generic;
  int winner;        // record number
  uint32_t last_id;  // what the last trial that read an ID got
};

// SPI trials read the ID with 0x9F. A part that only has the legacy read-ID opcodes leaves the line
// undriven (0xFF); the three-byte ID read of the last record before the generic one then gives
// 0x00FFFFFF. Without an SPI part every cycle fails and SPI_DATA0 keeps its 0.
const SearchCase kCases[] = {
    {"GD23LQ64", Bus::kSpiPart, "GD23LQ64", false, 1, 0x001760C8},
    {"SST25LF040", Bus::kSpiPart, "25LF040", false, 22, 0x00FFFFFF},
    {"SST25LF040A", Bus::kSpiPart, "25LF040A", false, 22, 0x00FFFFFF},
    {"SST25LF080A", Bus::kSpiPart, "25LF080A", false, 22, 0x00FFFFFF},
    {"SST25VF080B", Bus::kSpiPart, "25VF080B", false, 5, 0x008E25BF},
    // Its JEDEC ID BF 25 41 is not the legacy BF 41 that record 6 holds.
    {"SST25VF016B", Bus::kSpiPart, "25VF016B", false, 22, 0x004125BF},
    // Sends 1F 44 01 00; two bytes are read and the rest of SPI_DATA0 stays 0.
    {"AT25DF041", Bus::kSpiPart, "25DF041", false, 7, 0x0000441F},
    {"AT25DF081A", Bus::kSpiPart, "25DF081A", false, 8, 0x0000451F},
    {"AT26DF161", Bus::kSpiPart, "26DF161", false, 9, 0x0000461F},
    {"AT26DF321", Bus::kSpiPart, "26DF321", false, 10, 0x0000471F},
    {"W25Q64BV", Bus::kSpiPart, "W25Q64BV", false, 11, 0x001740EF},
    {"W25Q64BDW", Bus::kSpiPart, "W25Q64BDW", false, 12, 0x001760EF},
    {"AT25DF641", Bus::kSpiPart, "25DF641", false, 13, 0x0000481F},
    {"MX25L8005", Bus::kSpiPart, "25L8005", false, 14, 0x001420C2},
    {"MX25L1605A", Bus::kSpiPart, "25L1605A", false, 15, 0x001520C2},
    {"MX25U3235F", Bus::kSpiPart, "MX25U3235F", false, 16, 0x003625C2},
    {"MX25U6435F", Bus::kSpiPart, "MX25U6435F", false, 17, 0x003725C2},
    {"M25PE80", Bus::kSpiPart, "M25PE80", false, 18, 0x00148020},
    {"PM25LV040", Bus::kSpiPart, "25LV040", false, 19, 0x00007E9D},
    {"EN25S32", Bus::kSpiPart, "EN25S32", false, 20, 0x0016381C},
    {"EN25S64", Bus::kSpiPart, "EN25S64", false, 21, 0x0017381C},
    {"UnknownPart", Bus::kSpiPart, "N25Q128A", false, 22, 0x0018BA20},
    {"BusAll00", Bus::kStuckLow, nullptr, false, 22, 0x00000000},
    {"BusAllFF", Bus::kStuckHigh, nullptr, false, 22, 0x00FFFFFF},
    {"NoSpiPart", Bus::kEmpty, nullptr, false, 22, 0x00000000},
    // With the SPI controller present the generic record takes any board ...
    {"SST49LF008A", Bus::kWindowPart, "49LF008A", false, 22, 0},
    {"SST39VF080", Bus::kWindowPart, "39VF080", false, 22, 0},
    {"Intel82802AC", Bus::kWindowPart, "82802AC", false, 22, 0},
    {"SST49LF004A", Bus::kWindowPart, "49LF004A", false, 22, 0},
    {"PMC49FL004T", Bus::kWindowPart, "49FL004T", false, 22, 0},
    {"W39V040FPA", Bus::kWindowPart, "39V040FPA", false, 22, 0},
    {"ST50FLW040A", Bus::kWindowPart, "50FLW040A", false, 22, 0},
    // ... and without the generic record the window parts are found.
    {"SST49LF008A_NoGeneric", Bus::kWindowPart, "49LF008A", true, 23, 0x5ABF},
    {"SST39VF080_NoGeneric", Bus::kWindowPart, "39VF080", true, 24, 0xD8BF},
    {"Intel82802AC_NoGeneric", Bus::kWindowPart, "82802AC", true, 25, 0xAC89},
    {"SST49LF004A_NoGeneric", Bus::kWindowPart, "49LF004A", true, 26, 0x60BF},
    {"PMC49FL004T_NoGeneric", Bus::kWindowPart, "49FL004T", true, 27, 0x6E9D},
    {"W39V040FPA_NoGeneric", Bus::kWindowPart, "39V040FPA", true, 28, 0x34DA},
    {"ST50FLW040A_NoGeneric", Bus::kWindowPart, "50FLW040A", true, 29, 0x0820},
    {"UnknownPart_NoGeneric", Bus::kSpiPart, "N25Q128A", true, 0, 0xFFFF},
};

void PrintTo(const SearchCase &c, std::ostream *out) { *out << c.label; }

class FlashSearchTest : public FlashTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(FlashSearchTest, FindsTheFirstMatchingRecordAndTriesNothingAfterIt) {
  const SearchCase &c = GetParam();
  sim::FlashBoardOptions options;
  if (c.bus == Bus::kSpiPart) options.spi_part = sim::SpiPart(c.part);
  if (c.bus == Bus::kWindowPart) options.window_parts.push_back(sim::WindowPart(c.part));
  if (c.bus == Bus::kStuckLow || c.bus == Bus::kStuckHigh) {
    options.spi_part = sim::SpiFlashConfig{.name = "stuck", .size = 0x800000};
    options.spi_part->stuck_bus = c.bus == Bus::kStuckLow ? 0x00 : 0xFF;
  }
  options.descriptor_density0.reset();
  Configure(options);

  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot(c.without_generic ? Variant("flash-no-generic") : sim::LoadOptions{});
  std::vector<Trial> trials = Trials(Since(mark));

  std::vector<int> list;
  for (int record = 1; record <= 29; ++record)
    if (!(c.without_generic && record == 22)) list.push_back(record);
  std::string expected;
  for (int record : list) {
    expected += KindOf(record);
    if (record == c.winner) break;
  }
  EXPECT_EQ(Kinds(trials), expected);

  if (c.winner != 0) {
    EXPECT_EQ(Current(image), Record(image, c.winner));
    EXPECT_EQ(registration().registered().size(), 1u + 2u + 1u + 2u * list.size());
  } else {
    // Nothing matched: the last record tried stays current and is not registered.
    EXPECT_EQ(Current(image), Record(image, 29));
    EXPECT_EQ(registration().registered().size(), 1u + 2u + 2u * list.size());
  }
  // The generic record reads no ID; the ID read last is that of the record before it.
  ASSERT_FALSE(trials.empty());
  EXPECT_EQ(trials.back().id_read, c.winner != 22);
  const Trial *last = nullptr;
  for (const Trial &t : trials)
    if (t.id_read) last = &t;
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, c.last_id);

  for (const sim::LpcFlash &part : flash().window().parts()) EXPECT_TRUE(part.InReadArray()) << part.config().name;
}

INSTANTIATE_TEST_SUITE_P(Parts, FlashSearchTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.label); });

class FlashRegistrationTest : public FlashTest {};

TEST_F(FlashRegistrationTest, RegistersTheSpiBasesTheCurrentDeviceAndEveryRecordInOrder) {
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(Current(image), Record(image, 11));
  EXPECT_STREQ(Current(image)->DeviceName, "W25Q64BV");

  auto address = [](const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> expected = {
      address(image.Symbol("PointerRegistration")),
      address(image.Symbol("mFlashBaseAddress")),
      address(image.Symbol("mSpiBase")),
      address(image.Symbol("mCurrentFlashDevice")),
  };
  FLASH_DEVICE **list = image.Variable<FLASH_DEVICE *>("mFlashDeviceList");
  for (int i = 0; i < 29; ++i) {
    EXPECT_EQ(list[i], Record(image, i + 1));
    expected.push_back(address(&list[i]->TypeInfo));
    expected.push_back(address(&list[i]));
  }
  EXPECT_EQ(registration().registered(), expected);
  EXPECT_EQ(expected.size(), 4u + 58u);
}

TEST_F(FlashRegistrationTest, AHookReturningSuccessSuppressesIdentificationAndRegistration) {
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot(Variant("flash-hook-success"));
  EXPECT_EQ(Current(image), nullptr);
  EXPECT_EQ(Kinds(Trials(Since(mark))), "");
  // Only the registration protocol's own pointer and the two of the SPI set-up.
  EXPECT_EQ(registration().registered().size(), 3u);
  EXPECT_EQ(image.Function<UINTN (*)()>("GetFlashDeviceCount")(), 0u);
}

TEST_F(FlashRegistrationTest, AHookCountOfZeroSearchesAndRegistersNothing) {
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot(Variant("flash-count-zero"));
  EXPECT_EQ(Current(image), nullptr);
  EXPECT_EQ(Kinds(Trials(Since(mark))), "");
  EXPECT_EQ(registration().registered().size(), 3u);
  auto search = image.Function<EFI_STATUS (*)(FLASH_DEVICE **, UINTN)>("SearchFlashDevice");
  EXPECT_EQ(search(image.Variable<FLASH_DEVICE *>("mFlashDeviceList"), 0), EFI_NOT_FOUND);
}

// A hook that leaves no list: nothing is searched or registered, and the search itself turns a
// null list away rather than reading through it.
TEST_F(FlashRegistrationTest, ANullListIsNeitherSearchedNorRegistered) {
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot(Variant("flash-null-list"));
  EXPECT_EQ(Current(image), nullptr);
  EXPECT_EQ(Kinds(Trials(Since(mark))), "");
  EXPECT_EQ(registration().registered().size(), 3u);

  auto search = image.Function<EFI_STATUS (*)(FLASH_DEVICE **, UINTN)>("SearchFlashDevice");
  mark = world().trace().Mark();
  EXPECT_EQ(search(nullptr, FLASH_DEVICE_COUNT), EFI_NOT_FOUND);
  EXPECT_EQ(Current(image), nullptr);
  EXPECT_TRUE(Since(mark).empty());
  EXPECT_EQ(registration().registered().size(), 3u);
}

TEST_F(FlashRegistrationTest, LeadingNullSlotsAreSkippedAndRegisteredWithoutTheirTypeInfo) {
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot(Variant("flash-leading-nulls"));
  EXPECT_EQ(Current(image), Record(image, 11));
  EXPECT_EQ(Kinds(Trials(Since(mark))), std::string(11, 'S'));

  FLASH_DEVICE **list = image.Variable<FLASH_DEVICE *>("mTestFlashList");
  auto address = [](const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> registered = registration().registered();
  ASSERT_EQ(registered.size(), 4u + 2u + 58u);
  // Past the four pointers of the set-up: the two null slots alone, then each record's TypeInfo and slot.
  EXPECT_EQ(registered[4], address(&list[0]));
  EXPECT_EQ(registered[5], address(&list[1]));
  EXPECT_EQ(registered[6], address(&Record(image, 1)->TypeInfo));
  EXPECT_EQ(registered[7], address(&list[2]));
  EXPECT_EQ(registered.back(), address(&list[30]));
}

// The registration loop asks for the count before every pass: with a hook whose count drops by one
// on every call (28 at the start, 27 for the search, then 26, 25, ... before each pass), 13 passes
// run, each registering a record's TypeInfo and its slot.
TEST_F(FlashRegistrationTest, TheCountIsAskedForAgainBeforeEveryRegistrationPass) {
  sim::LoadedImage &image = Boot(Variant("flash-shrinking"));
  EXPECT_EQ(Current(image), Record(image, 11));
  FLASH_DEVICE **list = image.Variable<FLASH_DEVICE *>("mFlashDeviceList");
  auto address = [](const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> registered = registration().registered();
  ASSERT_EQ(registered.size(), 4u + 26u);
  EXPECT_EQ(registered[4], address(&list[0]->TypeInfo));
  EXPECT_EQ(registered.back(), address(&list[12]));
  // 2 calls at load, 14 in the loop (the last ends it).
  EXPECT_EQ(*image.Variable<UINTN>("mTestHookCalls"), 16u);
}

// A null slot tries the record before it once more: a record that failed on the hardware is
// tried on it again, and after a failed search the current record is the last one tried, not null.
TEST_F(FlashRegistrationTest, ANullSlotRetriesTheFailedRecordBeforeIt) {
  sim::LoadedImage &image = Boot();
  auto search = image.Function<EFI_STATUS (*)(FLASH_DEVICE **, UINTN)>("SearchFlashDevice");
  FLASH_DEVICE **current = image.Variable<FLASH_DEVICE *>("mCurrentFlashDevice");
  const struct {
    const char *label;
    std::vector<int> records;  // 0 for a null slot
    EFI_STATUS status;
    int current;
    const char *trials;
  } cases[] = {
      {"failing SPI record, null, the board's part", {1, 0, 11}, EFI_SUCCESS, 11, "SSS"},
      {"failing LPC record, null, the board's part", {23, 0, 11}, EFI_SUCCESS, 11, "LLS"},
      {"list ending in a null slot", {1, 23, 0}, EFI_NOT_FOUND, 23, "SLL"},
      {"list ending in two null slots", {1, 0, 0}, EFI_NOT_FOUND, 1, "SSS"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<FLASH_DEVICE *> list;
    for (int record : c.records) list.push_back(record == 0 ? nullptr : Record(image, record));
    *current = nullptr;
    size_t mark = world().trace().Mark();
    EXPECT_EQ(search(list.data(), list.size()), c.status);
    EXPECT_EQ(*current, Record(image, c.current));
    EXPECT_EQ(Kinds(Trials(Since(mark))), c.trials);
  }
}

// A hook that names the first and the last record a second time, behind the built-in list: their
// TypeInfo addresses are handed over once, each list slot is, and the unload withdraws every
// address once. No address already held is handed over again, whichever slot holds it.
TEST_F(FlashRegistrationTest, ARecordTheHookRepeatsIsRegisteredAndWithdrawnOnce) {
  sim::LoadedImage &image = Boot(Variant("flash-repeats"));
  ASSERT_EQ(Current(image), Record(image, 11));

  FLASH_DEVICE **list = image.Variable<FLASH_DEVICE *>("mTestFlashList");
  ASSERT_EQ(list[29], Record(image, 1));
  ASSERT_EQ(list[30], Record(image, 29));
  auto address = [](const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); };
  std::vector<uint64_t> expected = {
      address(image.Symbol("PointerRegistration")),
      address(image.Symbol("mFlashBaseAddress")),
      address(image.Symbol("mSpiBase")),
      address(image.Symbol("mCurrentFlashDevice")),
  };
  for (int i = 0; i < 29; ++i) {
    expected.push_back(address(&list[i]->TypeInfo));
    expected.push_back(address(&list[i]));
  }
  expected.push_back(address(&list[29]));
  expected.push_back(address(&list[30]));
  EXPECT_EQ(registration().registered(), expected);

  auto reg = image.Function<EFI_STATUS (*)(VOID *)>("RegisterPointerAddress");
  for (uint64_t held : registration().held())
    EXPECT_EQ(reg(reinterpret_cast<VOID *>(held)), EFI_SUCCESS) << std::hex << held;
  EXPECT_EQ(registration().registered(), expected);

  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(registration().deregistered(), std::vector<uint64_t>(expected.rbegin(), expected.rend()));
  EXPECT_TRUE(registration().held().empty());
}

TEST_F(FlashRegistrationTest, ARecordOfAnotherKindIsSkippedWithoutTouchingTheHardware) {
  sim::LoadedImage &image = Boot();
  auto identify = image.Function<EFI_STATUS (*)()>("IdentifyFlashDevice");
  auto search = image.Function<EFI_STATUS (*)(FLASH_DEVICE **, UINTN)>("SearchFlashDevice");
  auto lpc = image.Function<EFI_STATUS (*)(FLASH_DEVICE *)>("IdentifyLpcFlash");
  auto fwh = image.Function<EFI_STATUS (*)(FLASH_DEVICE *)>("IdentifyFwhFlash");
  FLASH_DEVICE **current = image.Variable<FLASH_DEVICE *>("mCurrentFlashDevice");

  FLASH_DEVICE kind2 = *Record(image, 11);
  kind2.Kind = 2;
  size_t mark = world().trace().Mark();
  *current = &kind2;
  EXPECT_EQ(identify(), EFI_UNSUPPORTED);
  // Each identification refuses a record of another kind.
  EXPECT_EQ(lpc(Record(image, 25)), EFI_UNSUPPORTED);
  EXPECT_EQ(lpc(Record(image, 11)), EFI_UNSUPPORTED);
  EXPECT_EQ(fwh(Record(image, 23)), EFI_UNSUPPORTED);
  EXPECT_TRUE(Since(mark).empty());

  // A null slot after it tries it once more, and the search goes on to the next record.
  FLASH_DEVICE *list[] = {&kind2, nullptr, Record(image, 11)};
  EXPECT_EQ(search(list, 3), EFI_SUCCESS);
  EXPECT_EQ(*current, Record(image, 11));
  EXPECT_EQ(Kinds(Trials(Since(mark))), "S");
}

// A record without type information (a platform's hook may hand over such a record) is refused by
// the identification of each kind before anything is sent to the hardware.
TEST_F(FlashRegistrationTest, ARecordWithoutTypeInformationIsRefusedWithoutTouchingTheHardware) {
  sim::LoadedImage &image = Boot();
  auto identify = image.Function<EFI_STATUS (*)()>("IdentifyFlashDevice");
  FLASH_DEVICE **current = image.Variable<FLASH_DEVICE *>("mCurrentFlashDevice");
  // The board's own SPI part, a JEDEC LPC part and a firmware hub part.
  for (int number : {11, 23, 25}) {
    SCOPED_TRACE(number);
    FLASH_DEVICE record = *Record(image, number);
    record.TypeInfo = nullptr;
    size_t mark = world().trace().Mark();
    *current = &record;
    EXPECT_EQ(identify(), EFI_UNSUPPORTED);
    EXPECT_TRUE(Since(mark).empty());
  }
  *current = Record(image, 11);
  EXPECT_EQ(identify(), EFI_SUCCESS) << "the record with its type information still matches";
}

// Whatever the platform's hook did with the list, including taking the whole job over, the
// initialiser's status in the boot's record of its initialisers is EFI_SUCCESS.
class FlashInitialiserStatusTest : public FlashTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(FlashInitialiserStatusTest, InitializeFlashDeviceSucceedsWhateverTheHookDid) {
  Boot(*GetParam() == '\0' ? sim::LoadOptions{} : Variant(GetParam()));
  size_t found = 0;
  for (const sim::ImageStep &step : world().steps()) {
    if (step.name != "InitializeFlashDevice") continue;
    ++found;
    EXPECT_EQ(step.status, EFI_SUCCESS);
  }
  EXPECT_EQ(found, 1u);
}

INSTANTIATE_TEST_SUITE_P(Hooks, FlashInitialiserStatusTest,
                         ::testing::Values("", "flash-hook-success", "flash-no-generic", "flash-count-zero",
                                           "flash-leading-nulls", "flash-repeats", "flash-shrinking",
                                           "flash-null-list"),
                         [](const auto &info) {
                           std::string name = *info.param == '\0' ? "product" : info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace flash_test

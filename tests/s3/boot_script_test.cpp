// The boot script table through loaded images: record layout, growth, the data length and page
// count limits, the close and save at DXE SMM ready-to-lock, sharing between drivers, and unload.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

// Adds nothing to the shared fixture; the name only groups the tests. The numbers in them come
// from the table layout: a 13-byte header with the 32-bit table length at offset 5, then records
// of 19 fixed bytes (opcode, length, width, count, address) plus data, then a 3-byte terminate
// record. UsedLength counts the header and records but not the terminate record, so the closed
// length is UsedLength + 3.
class BootScriptTest : public S3Test {};

// Booting publishes the state record but makes no table; the first append allocates it and writes
// the header. One 16-bit value gives 13 + 19 + 2 = 34 bytes.
TEST_F(BootScriptTest, FirstAppendCreatesAFourPageTableWithTheHeaderAndOneRecord) {
  sim::LoadedImage &image = Boot();
  BootScriptState *state = SharedState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->TableAddress, 0u);

  const uint16_t value = 0xBEEF;
  ASSERT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT16, 0xE00E8080, 1, &value), EFI_SUCCESS);

  EXPECT_EQ(state->UsedLength, 34u);
  EXPECT_EQ(state->PageCount, 4u);
  // The end of the table is checked, not just its start, so all four pages must lie below 4 GiB.
  EXPECT_LT(state->TableAddress + 4 * EFI_PAGE_SIZE, 0x100000000ull);
  const sim::PageRange *pages = firmware().memory().FindPages(state->TableAddress);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->address, state->TableAddress);
  EXPECT_EQ(pages->pages, 4u);
  EXPECT_EQ(pages->type, EfiACPIMemoryNVS);
  const sim::PageRange *record_page = firmware().memory().FindPages(reinterpret_cast<uint64_t>(state));
  ASSERT_NE(record_page, nullptr);
  EXPECT_EQ(record_page->type, EfiACPIMemoryNVS);
  // Both were asked for below 4 GiB, where the resume path finds them.
  for (const sim::PageRange *range : {pages, record_page}) {
    EXPECT_EQ(range->how, AllocateMaxAddress);
    EXPECT_EQ(range->max_address, 0xFFFFFFFFu);
  }

  // The header's length field is still zero here because it is filled in only when the table is
  // closed. No terminate record is expected either: an open table simply ends at UsedLength.
  const std::vector<uint8_t> expected = {
      0xAA, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, length 0
      0x02, 0x00, 0x15,                                                              // memory write, 21 bytes
      0x01, 0x00, 0x00, 0x00,                                                        // width 16-bit
      0x01, 0x00, 0x00, 0x00,                                                        // count 1
      0x80, 0x80, 0x0E, 0xE0, 0x00, 0x00, 0x00, 0x00,                                // address
      0xEF, 0xBE};
  EXPECT_EQ(Bytes(state, 34), expected);
}

TEST_F(BootScriptTest, DxeReadyToLockClosesTheTableAndSavesThreeLockBoxes) {
  sim::LoadedImage &image = Boot();
  const uint16_t value = 0x0101;
  ASSERT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT16, 0xE00E8080, 1, &value), EFI_SUCCESS);
  BootScriptState *state = SharedState();

  Smm().SignalDxeSmmReadyToLock();

  EXPECT_EQ(state->Locked, 1u);
  EXPECT_EQ(state->UsedLength, 34u);
  EXPECT_EQ(Bytes(state, 37)[34], 0xFF);
  EXPECT_EQ(Bytes(state, 37)[35], 0x00);
  EXPECT_EQ(Bytes(state, 37)[36], 0x03);
  EXPECT_EQ(HeaderLength(state), 37u);

  const sim::LockBox *script = Handler().Find(gScriptLockBoxGuid);
  const sim::LockBox *boot_time = Handler().Find(gBootTimeScriptLockBoxGuid);
  const sim::LockBox *address = Handler().Find(gScriptAddressLockBoxGuid);
  ASSERT_TRUE(script && boot_time && address);
  // The script box holds the table's four pages, which records added after lock fill; the
  // boot-time box the table as closed.
  EXPECT_EQ(script->bytes, Bytes(state, 4 * EFI_PAGE_SIZE));
  EXPECT_EQ(script->address, state->TableAddress);
  EXPECT_EQ(script->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  EXPECT_EQ(boot_time->bytes, Bytes(state, 37));
  EXPECT_EQ(boot_time->attributes, 0u);
  EXPECT_EQ(address->address, reinterpret_cast<uint64_t>(&state->TableAddress));
  ASSERT_EQ(address->bytes.size(), 8u);
  uint64_t saved_table = 0;
  std::memcpy(&saved_table, address->bytes.data(), 8);
  EXPECT_EQ(saved_table, state->TableAddress);
  EXPECT_EQ(address->attributes, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);

  const struct {
    uint32_t operation;
    EFI_GUID guid;
  } expected[] = {
      {LOCK_BOX_OPERATION_SAVE, gScriptLockBoxGuid},
      {LOCK_BOX_OPERATION_SET_ATTRIBUTES, gScriptLockBoxGuid},
      {LOCK_BOX_OPERATION_SAVE, gBootTimeScriptLockBoxGuid},
      {LOCK_BOX_OPERATION_SAVE, gScriptAddressLockBoxGuid},
      {LOCK_BOX_OPERATION_SET_ATTRIBUTES, gScriptAddressLockBoxGuid},
  };
  const auto &requests = Handler().requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].operation, expected[i].operation);
    EXPECT_EQ(requests[i].guid, expected[i].guid);
    EXPECT_EQ(requests[i].status, EFI_SUCCESS);
  }
}

// The event is signalled once at its creation, so the callback has to cope with a protocol that is
// not there yet: it must neither lock the table nor send a request.
TEST_F(BootScriptTest, TheReadyToLockNotificationRunsAtCallbackAndOnceAtCreation) {
  sim::LoadedImage &image = Boot();
  const sim::EventRecord *event = firmware().FindEvent(*image.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent"));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->notify_tpl, TPL_CALLBACK);
  EXPECT_EQ(event->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(event->notify_count, 1u) << "the signal at creation finds no protocol and changes nothing";
  EXPECT_EQ(SharedState()->Locked, 0u);
  EXPECT_TRUE(Handler().requests().empty());
}

TEST_F(BootScriptTest, AfterLockASecondNotificationAndAppendsOutsideSmmChangeNothing) {
  sim::LoadedImage &image = Boot();
  const uint32_t ids = 0x72708086;
  ASSERT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT32, 0xE00E802C, 1, &ids), EFI_SUCCESS);
  Smm().SignalDxeSmmReadyToLock();
  BootScriptState *state = SharedState();
  const BootScriptState before = *state;
  // All four pages are captured, not just the used 37 bytes, so that a stray write behind the
  // terminate record would show as well.
  const std::vector<uint8_t> table = Bytes(state, 4 * EFI_PAGE_SIZE);
  const size_t requests = Handler().requests().size();

  // The platform installs the protocol once more: the held event runs again.
  EFI_HANDLE handle = nullptr;
  // Only the address of this byte is used, as a non-null interface pointer. Being static, it stays
  // valid however long the protocol stays installed.
  static uint8_t marker;
  ASSERT_EQ(firmware().InstallProtocol(&handle, gEfiDxeSmmReadyToLockProtocolGuid, &marker), EFI_SUCCESS);
  EXPECT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT32, 0xE00E802C, 1, &ids), EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Handler().requests().size(), requests);
  EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
  EXPECT_EQ(Bytes(state, 4 * EFI_PAGE_SIZE), table);
}

// With no table, TableAddress is 0 and both saves of the table are refused before they reach the
// handler. The address box is still saved, because the field exists in the state record even when
// it points nowhere.
TEST_F(BootScriptTest, LockWithoutAnyRecordSavesOnlyTheZeroAddress) {
  Boot();
  Smm().SignalDxeSmmReadyToLock();

  EXPECT_EQ(Handler().Find(gScriptLockBoxGuid), nullptr);
  EXPECT_EQ(Handler().Find(gBootTimeScriptLockBoxGuid), nullptr);
  // The refused saves send nothing; the attribute request still goes out and finds no box.
  ASSERT_EQ(Handler().requests().size(), 3u);
  EXPECT_EQ(Handler().requests()[0].operation, LOCK_BOX_OPERATION_SET_ATTRIBUTES);
  EXPECT_EQ(Handler().requests()[0].status, EFI_NOT_FOUND);
  const sim::LockBox *address = Handler().Find(gScriptAddressLockBoxGuid);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->bytes, std::vector<uint8_t>(8, 0));
}

// Ready-to-lock installed before the driver loads, as for a driver started from the shell, a load
// option or an option ROM: the notification's first run closes and saves at once, and every
// append after it is refused, as after any lock outside SMM.
TEST_F(BootScriptTest, ReadyToLockInstalledBeforeLoadClosesAndSavesAtOnce) {
  EFI_HANDLE handle = nullptr;
  static uint8_t marker;
  // The protocol has to be in place before Boot, because it is the signal at the event's creation
  // that must find it. Installed afterwards, this would be the ordinary lock.
  ASSERT_EQ(firmware().InstallProtocol(&handle, gEfiDxeSmmReadyToLockProtocolGuid, &marker), EFI_SUCCESS);
  sim::LoadedImage &image = Boot();
  BootScriptState *state = SharedState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Locked, 1u);
  EXPECT_EQ(state->TableAddress, 0u);
  ASSERT_EQ(Handler().requests().size(), 3u) << "the lock of a table without records";
  const sim::LockBox *address = Handler().Find(gScriptAddressLockBoxGuid);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->address, reinterpret_cast<uint64_t>(&state->TableAddress));

  const uint32_t ids = 0x72708086;
  EXPECT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT32, 0xE00E802C, 1, &ids), EFI_OUT_OF_RESOURCES);
  // The refused append is not passed on as an error: the service still programs the register and
  // returns success. Only the replay on resume goes without this write.
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
  EXPECT_EQ(Ehci().subsystem_ids(), 0x72708086u) << "the registers are programmed all the same";
  EXPECT_EQ(state->TableAddress, 0u) << "no table is made after lock";
  EXPECT_EQ(Handler().requests().size(), 3u);
}

// Before lock only two of the four pages may be filled; the other two stay in reserve for appends
// in SMM after lock. Growth therefore starts at 8192 bytes, not at 16384, and adds two pages.
TEST_F(BootScriptTest, TableMovesToSixPagesOnlyWhenTheUsablePagesAreFull) {
  sim::LoadedImage &image = Boot();
  // 13 + 31 x 255 + 136 + 135 = 8189: with the terminate record exactly the 8192 usable bytes.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(AppendOfLength(image, 255), EFI_SUCCESS);
  // After 31 records 7918 bytes are used and 271 remain up to 8189. That is more than the 255
  // bytes one record can have, so the rest is split into 136 and 135.
  ASSERT_EQ(AppendOfLength(image, 136), EFI_SUCCESS);
  BootScriptState *state = SharedState();
  const uint64_t first_table = state->TableAddress;
  ASSERT_EQ(AppendOfLength(image, 135), EFI_SUCCESS);
  EXPECT_EQ(state->UsedLength, 8189u);
  EXPECT_EQ(state->PageCount, 4u);
  EXPECT_EQ(state->TableAddress, first_table);

  const std::vector<uint8_t> before = Bytes(state, 8189);
  const uint8_t data = 0x5A;
  // This record takes 19 + 1 = 20 bytes, and 8189 + 20 + 3 = 8212 exceeds the 8192 usable bytes,
  // so the table must move.
  ASSERT_EQ(Append(image, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00000, 1, &data), EFI_SUCCESS);

  EXPECT_NE(state->TableAddress, first_table);
  EXPECT_EQ(state->PageCount, 6u);
  EXPECT_EQ(state->UsedLength, 8189u + 20u);
  // The move has to carry over every used byte, header included, before the new record goes in at
  // offset 8189.
  EXPECT_EQ(Bytes(state, 8189), before);
  EXPECT_EQ(Table(state)[8189], 0x02);
  EXPECT_EQ(Table(state)[8189 + 19], 0x5A);
  EXPECT_EQ(firmware().memory().FindPages(first_table), nullptr) << "the old pages are freed";
  const sim::PageRange *pages = firmware().memory().FindPages(state->TableAddress);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->pages, 6u);
  EXPECT_EQ(pages->type, EfiACPIMemoryNVS);
  EXPECT_EQ(pages->how, AllocateMaxAddress);
  EXPECT_EQ(pages->max_address, 0xFFFFFFFFu);
}

// A record's length is stored in one byte, so 255 - 19 = 236 bytes of data is the most it can
// describe. For 64-bit units the limit falls between 29 (232 bytes) and 30 (240 bytes).
TEST_F(BootScriptTest, DataBeyond236BytesIsRefusedWithoutReservingAnything) {
  sim::LoadedImage &image = Boot();
  static const uint8_t kData[240] = {};
  // The limit must hold for the true product of count and unit size. In 64 bits 0x2000000000000001
  // x 8 wraps to 8 and 0x4000000000000000 x 4 wraps to 0, and both would pass a check made after
  // the multiplication.
  const struct {
    UINT32 width;
    UINT64 count;
    EFI_STATUS expected;
  } cases[] = {
      {BOOT_SCRIPT_WIDTH_UINT8, 236, EFI_SUCCESS},
      {BOOT_SCRIPT_WIDTH_UINT8, 237, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_UINT16, 118, EFI_SUCCESS},
      {BOOT_SCRIPT_WIDTH_UINT16, 119, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_UINT32, 59, EFI_SUCCESS},
      {BOOT_SCRIPT_WIDTH_UINT32, 60, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_UINT64, 29, EFI_SUCCESS},
      {BOOT_SCRIPT_WIDTH_UINT64, 30, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_FILL_UINT32, 60, EFI_INVALID_PARAMETER},
      // Counts whose product with the unit wraps to something small in 64 bits.
      {BOOT_SCRIPT_WIDTH_UINT64, 0x2000000000000001ull, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_UINT32, 0x4000000000000000ull, EFI_INVALID_PARAMETER},
      {BOOT_SCRIPT_WIDTH_UINT8, ~0ull, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " count " << c.count);
    BootScriptState *state = SharedState();
    const uint32_t used = state->UsedLength;
    const size_t ranges = firmware().memory().LivePages().size();
    EXPECT_EQ(Append(image, c.width, 0xFED00000, c.count, kData), c.expected);
    if (c.expected == EFI_SUCCESS) {
      // The two low bits of the width code give the unit size as a power of two, so code 2 means 4
      // bytes. The very first append also pays for the 13-byte header: 13 + 19 + 236 = 268.
      EXPECT_EQ(state->UsedLength, (used == 0 ? 13u : used) + 19u + (1u << (c.width & 3)) * c.count);
    } else {
      EXPECT_EQ(state->UsedLength, used);
      EXPECT_EQ(firmware().memory().LivePages().size(), ranges);
    }
  }
}

// The FIFO code 6 has the same low bits as the plain 32-bit code, so three units take 12 bytes and
// the record 31. The whole code must be stored, not just its size bits, or the FIFO access would
// be lost on replay.
TEST_F(BootScriptTest, FifoWidthCodeIsStoredWholeWithFourByteUnits) {
  sim::LoadedImage &image = Boot();
  const uint32_t data[3] = {0x11111111, 0x22222222, 0x33333333};
  ASSERT_EQ(Append(image, BOOT_SCRIPT_WIDTH_FIFO_UINT32, 0xFED00010, 3, data), EFI_SUCCESS);
  BootScriptState *state = SharedState();
  EXPECT_EQ(state->UsedLength, 13u + 19u + 12u);
  const std::vector<uint8_t> record = Bytes(state, 44);
  EXPECT_EQ(record[13 + 2], 31);
  // The record starts at 13, so the width lies at 16, the count at 20, the address at 24 and the
  // data at 32.
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 16, record.begin() + 24),
            (std::vector<uint8_t>{0x06, 0, 0, 0, 0x03, 0, 0, 0}));
  EXPECT_EQ(std::memcmp(record.data() + 32, data, 12), 0);
}

// Both places where an append allocates pages are made to fail: the creation of the table and its
// move. Neither may leave a half-updated state record behind.
TEST_F(BootScriptTest, FailedCreationOrGrowthLeavesTheTableAsItWas) {
  sim::LoadedImage &image = Boot();
  BootScriptState *state = SharedState();
  firmware().faults().page_allocation.FailNth(1);
  EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state->TableAddress, 0u);
  EXPECT_EQ(state->UsedLength, 0u);
  EXPECT_EQ(state->PageCount, 0u);

  // 13 + 32 x 255 = 8173, and 20 more bytes with the terminate record would reach 8196, past the
  // 8192 usable ones. The next append therefore has to ask for pages.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(AppendOfLength(image, 255), EFI_SUCCESS);  // 8173 bytes used
  const BootScriptState before = *state;
  const std::vector<uint8_t> table = Bytes(state, before.UsedLength);
  firmware().faults().page_allocation.FailNth(1);
  EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
  EXPECT_EQ(Bytes(state, before.UsedLength), table);
  // The old table must still be allocated, which means it may be freed only once the new pages
  // have been obtained.
  EXPECT_NE(firmware().memory().FindPages(before.TableAddress), nullptr);
}

TEST_F(BootScriptTest, GrowthPastA16BitPageCountIsRefused) {
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(AppendOfLength(image, 20), EFI_SUCCESS);
  BootScriptState *state = SharedState();
  // A record that says its table is nearly as large as a 16-bit page count allows, and full.
  state->PageCount = 0xFFFE;
  // Used up to the last usable byte, leaving room just for the terminate record, so that even a
  // 20-byte record forces growth. Only the state record is altered; the real table still has four
  // pages, so the refusal must come before anything is copied or allocated.
  state->UsedLength = (0xFFFE - 2) * EFI_PAGE_SIZE - 3;
  const BootScriptState before = *state;
  const size_t ranges = firmware().memory().LivePages().size();

  EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
  EXPECT_EQ(firmware().memory().LivePages().size(), ranges);
}

// A record whose pages fall short of its used length by more than one growth step (the shared
// record rewritten in ACPI NVS) is not grown: one step would not hold the record either.
TEST_F(BootScriptTest, GrowthThatCannotHoldTheRecordIsRefused) {
  const struct {
    const char *label;
    uint16_t page_count;
    uint32_t used_length;
  } cases[] = {
      {"no pages", 0, 34},
      {"used length past the pages", 4, 4 * EFI_PAGE_SIZE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    sim::LoadedImage &image = Boot();
    ASSERT_EQ(AppendOfLength(image, 20), EFI_SUCCESS);
    BootScriptState *state = SharedState();
    state->PageCount = c.page_count;
    state->UsedLength = c.used_length;
    const BootScriptState before = *state;
    const size_t ranges = firmware().memory().LivePages().size();

    EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
    EXPECT_EQ(firmware().memory().LivePages().size(), ranges);
    EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
  }
}

TEST_F(BootScriptTest, WithoutTheSharedRecordInitFailsAndEveryAppendIsRefused) {
  // The image is loaded but its entry point is not run, so the two globals it would have set are
  // filled in by hand before BootScriptInit is called directly.
  sim::LoadedImage &image = Load();
  *image.Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
  *image.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
  const size_t events = firmware().EventCount();
  firmware().faults().page_allocation.FailNth(1);

  EXPECT_EQ(image.Function<s3test::InitFn>("BootScriptInit")(image.handle(), firmware().system_table()),
            EFI_OUT_OF_RESOURCES);
  // A failed init must leave nothing that could call back later or lead another driver to a
  // missing record: no event is created and the PCD stays 0.
  EXPECT_EQ(firmware().EventCount(), events);
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE), 0u);
  EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
}

// The second driver finds the record already published and adopts it without creating an event of
// its own. With one event between them, the table is closed and saved once however many drivers
// append.
TEST_F(BootScriptTest, TwoDxeDriversAppendToOneTableAndOnlyTheFirstSavesIt) {
  sim::LoadedImage &first = Boot();
  sim::LoadedImage &second = Boot(sim::LoadOptions{.name = "tolvane-2"});
  EXPECT_NE(*first.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent"), nullptr);
  EXPECT_EQ(*second.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent"), nullptr);
  EXPECT_EQ(*second.Variable<BootScriptState *>("CurrentScriptState"), SharedState());

  const uint8_t a = 0xA1, b = 0xB2;
  ASSERT_EQ(Append(first, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00000, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(Append(second, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00001, 1, &b), EFI_SUCCESS);
  Smm().SignalDxeSmmReadyToLock();

  sim::DecodedBootScript script = Decode(SharedState());
  ASSERT_FALSE(script.fault) << script.fault->reason;
  // The decoder counts the header and the terminate record too, so the two appended writes are
  // records 1 and 2.
  ASSERT_EQ(script.records.size(), 4u);
  EXPECT_EQ(script.records[1].address, 0xFED00000u);
  EXPECT_EQ(script.records[1].data, std::vector<uint8_t>{0xA1});
  EXPECT_EQ(script.records[2].address, 0xFED00001u);
  EXPECT_EQ(script.records[2].data, std::vector<uint8_t>{0xB2});
  size_t saves = 0;
  for (const auto &request : Handler().requests()) saves += request.operation == LOCK_BOX_OPERATION_SAVE;
  EXPECT_EQ(saves, 3u);
  EXPECT_EQ(Append(second, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00002, 1, &b), EFI_OUT_OF_RESOURCES);
}

TEST_F(BootScriptTest, UnloadClosesTheReadyToLockEventSoNothingRunsAfterwards) {
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(AppendOfLength(image, 20), EFI_SUCCESS);
  EFI_EVENT event = *image.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent");
  ASSERT_TRUE(firmware().EventExists(event));

  ASSERT_EQ(image.Unload(), EFI_SUCCESS);  // the loader flags any event left calling into the image
  EXPECT_FALSE(firmware().EventExists(event));
  const size_t mark = Handler().requests().size();
  Smm().SignalDxeSmmReadyToLock();
  EXPECT_TRUE(RequestsSince(mark).empty());
}

// The creator of the shared record is the only driver that closes and saves the table at lock.
// When it goes first, the table is closed and saved at its unload: the records appended so far,
// another driver's among them, are in the lock boxes, and a later append is refused, not lost.
TEST_F(BootScriptTest, TheCreatorsUnloadClosesAndSavesTheOpenTableSoLaterAppendsAreRefused) {
  sim::LoadedImage &first = Boot();
  sim::LoadedImage &second = Boot(sim::LoadOptions{.name = "tolvane-2"});
  const uint8_t a = 0xA1, b = 0xB2;
  ASSERT_EQ(Append(first, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00000, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(Append(second, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00001, 1, &b), EFI_SUCCESS);

  ASSERT_EQ(first.Unload(), EFI_SUCCESS);
  BootScriptState *state = SharedState();
  EXPECT_EQ(state->Locked, 1u);
  EXPECT_EQ(HeaderLength(state), state->UsedLength + 3u);
  sim::DecodedBootScript script = Decode(state);
  ASSERT_FALSE(script.fault) << script.fault->reason;
  ASSERT_EQ(script.records.size(), 4u);
  const sim::LockBox *boot_time = Handler().Find(gBootTimeScriptLockBoxGuid);
  const sim::LockBox *address = Handler().Find(gScriptAddressLockBoxGuid);
  ASSERT_TRUE(Handler().Find(gScriptLockBoxGuid) && boot_time && address);
  EXPECT_EQ(boot_time->bytes, Bytes(state, state->UsedLength + 3u));
  uint64_t saved_table = 0;
  std::memcpy(&saved_table, address->bytes.data(), 8);
  EXPECT_EQ(saved_table, state->TableAddress);

  const BootScriptState before = *state;
  const size_t mark = Handler().requests().size();
  EXPECT_EQ(Append(second, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00002, 1, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
  // Lock comes later and saves nothing over what the unload saved.
  Smm().SignalDxeSmmReadyToLock();
  EXPECT_TRUE(RequestsSince(mark).empty());
}

// Unloaded with nothing appended, the creator still closes the table: a driver loaded later would
// otherwise create a table that nobody saves.
TEST_F(BootScriptTest, TheCreatorsUnloadBeforeAnyAppendLeavesNoTableToAppendTo) {
  sim::LoadedImage &first = Boot();
  sim::LoadedImage &second = Boot(sim::LoadOptions{.name = "tolvane-2"});
  ASSERT_EQ(first.Unload(), EFI_SUCCESS);
  EXPECT_EQ(SharedState()->Locked, 1u);
  EXPECT_EQ(AppendOfLength(second, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SharedState()->TableAddress, 0u);
}

// A table locked before the unload is not saved again.
TEST_F(BootScriptTest, AnUnloadAfterLockSavesNothingMore) {
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(AppendOfLength(image, 20), EFI_SUCCESS);
  Smm().SignalDxeSmmReadyToLock();
  const BootScriptState before = *SharedState();
  const size_t mark = Handler().requests().size();
  ASSERT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(RequestsSince(mark).empty());
  EXPECT_EQ(std::memcmp(SharedState(), &before, sizeof before), 0);
}

// Without its notification the creator could not close the table at lock: it closes it at load,
// and every append of the boot is refused rather than kept where no resume reads it.
TEST_F(BootScriptTest, ACreatorWithoutItsReadyToLockEventClosesTheTableAtLoad) {
  firmware().faults().At(sim::FaultSite::kCreateEvent).FailEvery();
  sim::LoadedImage &image = Boot();
  firmware().faults().At(sim::FaultSite::kCreateEvent).Clear();
  EXPECT_EQ(*image.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent"), nullptr);
  BootScriptState *state = SharedState();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->Locked, 1u);
  EXPECT_EQ(AppendOfLength(image, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state->TableAddress, 0u);
}

TEST_F(BootScriptTest, AFailedDriverEntryClosesTheEventToo) {
  // Pool allocation is a separate fault from page allocation, which the shared record needs, so
  // this failure does not hit the record's own page.
  firmware().faults().pool_allocation.FailEvery();
  sim::LoadedImage &image = Load();
  EXPECT_EQ(image.Start(), EFI_OUT_OF_RESOURCES);
  firmware().faults().pool_allocation.Clear();
  EXPECT_EQ(*image.Variable<EFI_EVENT>("mDxeSmmReadyToLockEvent"), nullptr);
}

}  // namespace

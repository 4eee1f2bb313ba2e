// Slot 5: the unlock, write and relock of the 8086:0F34 function on the access trace, the three
// boot script records, and the writer table search.
#include <gtest/gtest.h>

#include <vector>

#include "services/subsystem_id.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::kEhciIds;
using s3test::kEhciLock;
using s3test::S3Test;

// One bus access reduced to what the tests compare. The width is in bytes here, unlike the width
// codes in boot script records.
struct Seen {
  char kind;
  unsigned width;
  uint64_t address;
  uint64_t value;
  bool operator==(const Seen &) const = default;
};

// Lets a failed comparison print readable accesses: {'W', 2, 0xE00E8080, 0x0101} comes out as "W16
// 0xe00e8080 = 0x101". The width is written before std::hex takes effect, so it stays decimal.
std::ostream &operator<<(std::ostream &out, const Seen &s) {
  return out << s.kind << s.width * 8 << " 0x" << std::hex << s.address << " = 0x" << s.value << std::dec;
}

class SubsystemIdTest : public S3Test {
 protected:
  // Keeps only accesses to the 4 KiB configuration page of 0:29.0, which starts at kEhciLock -
  // 0x80 = 0xE00E8000. Anything else on the trace is left out of the comparison.
  std::vector<Seen> EhciAccessesSince(size_t mark) {
    std::vector<Seen> seen;
    for (const sim::Access &a : world().trace().Since(mark))
      if (a.address >= kEhciLock - 0x80 && a.address < kEhciLock - 0x80 + 0x1000)
        seen.push_back(Seen{a.IsRead() ? 'R' : 'W', a.width, a.address, a.value});
    return seen;
  }
  std::vector<sim::BootScriptRecord> Records() {
    BootScriptState *state = SharedState();
    // These tests read the table before any lock, while it is still open, so the decoder is told
    // not to insist on a closed one and gets just the used bytes.
    sim::DecodedBootScript script = sim::DecodeBootScript(Table(state), state->UsedLength, {.require_closed = false});
    // The first decoded record is the table header and is skipped. Call this only once something
    // has been recorded, since an empty list has no element to step over.
    return std::vector<sim::BootScriptRecord>(script.records.begin() + 1, script.records.end());
  }
};

TEST_F(SubsystemIdTest, UnlocksWritesTheIdsRelocksAndRecordsEachWrite) {
  Boot();
  // Bit 8 is set and bit 0 clear, so the test can tell a relock that restores the old value from
  // one that merely writes zero. The mark is taken afterwards, so the trace starts with the
  // driver's own accesses.
  Ehci().Set(0x80, 2, 0x0100);
  size_t mark = world().trace().Mark();

  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);

  // The order is the point: the ID write must fall between the write that sets bit 0 (0x0100
  // becomes 0x0101) and the one that puts 0x0100 back. The reads are listed too, so an added or
  // dropped read also fails the test.
  EXPECT_EQ(EhciAccessesSince(mark), (std::vector<Seen>{
                                         {'R', 2, kEhciLock, 0x0100},
                                         {'R', 2, kEhciLock, 0x0100},
                                         {'W', 2, kEhciLock, 0x0101},
                                         {'R', 2, kEhciLock, 0x0101},
                                         {'W', 4, kEhciIds, 0x72708086},
                                         {'R', 4, kEhciIds, 0x72708086},
                                         {'W', 2, kEhciLock, 0x0100},
                                     }));
  EXPECT_EQ(Ehci().subsystem_ids(), 0x72708086u);
  EXPECT_EQ(Ehci().lock_register(), 0x0100u);
  EXPECT_EQ(Ehci().dropped_writes(), 0u);

  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  // Widths are boot script codes, 1 for 16 bits and 2 for 32, not byte counts. Data is
  // little-endian: 0x72708086 is stored as 86 80 70 72, and 0x0100 as 00 01.
  const struct {
    uint32_t width;
    uint64_t address;
    std::vector<uint8_t> data;
  } expected[] = {{1, kEhciLock, {0x01, 0x01}}, {2, kEhciIds, {0x86, 0x80, 0x70, 0x72}}, {1, kEhciLock, {0x00, 0x01}}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].width, expected[i].width) << i;
    EXPECT_EQ(records[i].count, 1u) << i;
    EXPECT_EQ(records[i].address, expected[i].address) << i;
    EXPECT_EQ(records[i].data, expected[i].data) << i;
  }
}

// Bus, device and function come from the caller: another 0F34 function is programmed where it is.
TEST_F(SubsystemIdTest, ProgramsTheFunctionTheCallerNames) {
  Boot();
  auto &other = world().AddPciFunction<sim::SubsystemIdFunction>(sim::PciAddress{3, 5, 7}, "0F34 at 3:5.7", 0x8086,
                                                                  0x0F34, 0x0C0320);
  // Bus 3 adds 0x300000, device 5 adds 0x28000 and function 7 adds 0x7000, giving 0xE032F000.
  const uint64_t base = 0xE0000000 + (3u << 20) + (5u << 15) + (7u << 12);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Services()->ProgramSubsystemId(3, 5, 7, 0x8086, 0x0F34, 0xA5A55A5A), EFI_SUCCESS);
  EXPECT_EQ(other.subsystem_ids(), 0xA5A55A5Au);
  EXPECT_EQ(Ehci().subsystem_ids(), 0u) << "0:29.0 is not touched";
  // Every access since the mark has to stay within this function's 4 KiB page, which also rules
  // out stray reads elsewhere.
  for (const sim::Access &a : world().trace().Since(mark)) {
    EXPECT_GE(a.address, base);
    EXPECT_LT(a.address, base + 0x1000);
  }
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].address, base + 0x80);
  EXPECT_EQ(records[1].address, base + 0x2C);
  EXPECT_EQ(records[2].address, base + 0x80);
}

TEST_F(SubsystemIdTest, WithTheBitAlreadySetTheUnlockAndRelockRecordsAgree) {
  Boot();
  // With bit 0 set beforehand, setting it again changes nothing, and the relock restores the value
  // found rather than clearing the bit. Both records therefore hold 0x0001, stored as 01 00.
  Ehci().Set(0x80, 2, 0x0001);
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x12345678), EFI_SUCCESS);
  EXPECT_EQ(Ehci().lock_register(), 0x0001u);
  EXPECT_EQ(Ehci().subsystem_ids(), 0x12345678u);
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].data, records[2].data);
  EXPECT_EQ(records[0].data, (std::vector<uint8_t>{0x01, 0x00}));
}

TEST_F(SubsystemIdTest, TheRegistersAreThoseOfTheFunctionGivenByBusDeviceAndFunction) {
  Boot();
  // The places exercise low bits, the top bit of each field, and each field's maximum. Their pages
  // are 0xE0113000, 0xE8084000 and 0xEFFFF000, the last being the final page of the 256-bus
  // window.
  const sim::PciAddress places[] = {{1, 2, 3}, {0x80, 0x10, 4}, {0xFF, 31, 7}};
  for (const sim::PciAddress &place : places)
    world().AddPciFunction<sim::SubsystemIdFunction>(place, "SSID " + place.ToString(), 0x8086, 0x0F34, 0x0C0320);
  std::vector<uint64_t> recorded;
  for (size_t i = 0; i < std::size(places); ++i) {
    const sim::PciAddress &place = places[i];
    SCOPED_TRACE(place.ToString());
    const uint64_t function = 0xE0000000 + (uint64_t(place.bus) << 20) + (uint64_t(place.device) << 15) +
                              (uint64_t(place.function) << 12);
    // The index in the low bits gives each function its own value, so a write that lands on a
    // neighbour cannot pass as the right one.
    const uint32_t ids = 0xA5A50000u | uint32_t(i);
    size_t mark = world().trace().Mark();
    EXPECT_EQ(Services()->ProgramSubsystemId(place.bus, place.device, place.function, 0x8086, 0x0F34, ids),
              EFI_SUCCESS);
    std::vector<uint64_t> written;
    for (const sim::Access &a : world().trace().Since(mark))
      if (a.IsWrite()) written.push_back(a.address);
    EXPECT_EQ(written, (std::vector<uint64_t>{function + 0x80, function + 0x2C, function + 0x80}));
    auto &model = *static_cast<sim::SubsystemIdFunction *>(world().pcie().At(place));
    EXPECT_EQ(model.subsystem_ids(), ids);
    // The script keeps growing over the three calls, so the addresses are gathered here and
    // compared once after the loop: nine in all, in call order.
    recorded.insert(recorded.end(), {function + 0x80, function + 0x2C, function + 0x80});
  }
  EXPECT_EQ(Ehci().subsystem_ids(), 0u);
  std::vector<uint64_t> addresses;
  for (const sim::BootScriptRecord &record : Records()) addresses.push_back(record.address);
  EXPECT_EQ(addresses, recorded);
}

TEST_F(SubsystemIdTest, AnotherDeviceIsUnsupportedAndUntouched) {
  Boot();
  size_t mark = world().trace().Mark();
  // The device ID is wrong here and the vendor ID in the next call. Both are judged from the
  // arguments alone, although a matching function does sit at 0:29.0, which is why the trace stays
  // empty.
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F22, 0x72708086), EFI_UNSUPPORTED);
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x1022, 0x0F34, 0x72708086), EFI_UNSUPPORTED);
  EXPECT_TRUE(world().trace().Since(mark).empty());
  // A zero address shows that not even a table was allocated for the refused calls.
  EXPECT_EQ(SharedState()->TableAddress, 0u);
}

// A device or function number that does not fit its field would carry into the next one: device
// 32 is bus + 1's device 0, function 8 the next device's function 0, and 255/255/255 lies outside
// the configuration window. Refused, with no access and no record.
TEST_F(SubsystemIdTest, ANumberOutsideItsFieldIsRefusedUntouched) {
  Boot();
  const struct {
    uint8_t bus, device, function;
  } cases[] = {{0, 32, 0}, {0, 28, 8}, {0, 29, 8}, {255, 255, 255}, {0, 31, 255}, {0, 255, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bus) + ":" + std::to_string(c.device) + "." + std::to_string(c.function));
    size_t mark = world().trace().Mark();
    EXPECT_EQ(Services()->ProgramSubsystemId(c.bus, c.device, c.function, 0x8086, 0x0F34, 0x72708086),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(world().trace().Since(mark).empty());
    // This holds for every case only because no earlier one created a table. The successful call
    // below does create one, so it has to stay behind the loop.
    EXPECT_EQ(SharedState()->TableAddress, 0u) << "no record";
  }
  // The last device and function of a bus are programmed.
  size_t mark = world().trace().Mark();
  // Success is expected although no device is there: the writer is chosen by the IDs passed in,
  // not by what the bus answers.
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 31, 7, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
  EXPECT_FALSE(world().trace().Since(mark).empty());
  world().ClearGuestErrors();  // nothing answers at 0:31.7
}

TEST_F(SubsystemIdTest, WithNoRoomInTheScriptTheRegistersAreStillProgrammed) {
  Boot();
  // The failure is switched on after Boot, so start-up gets its pages and only the script's own
  // allocation is hit. A lost record must not stop the register writes or change the returned
  // status.
  firmware().faults().page_allocation.FailEvery();
  EXPECT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
  firmware().faults().page_allocation.Clear();
  EXPECT_EQ(Ehci().subsystem_ids(), 0x72708086u);
  EXPECT_EQ(SharedState()->TableAddress, 0u);
}

// Writers for table shapes the product table does not have: which one ran, and what it was given.
struct Written {
  int writer;
  UINT8 bus, device, function;
  uint32_t ids;
  bool operator==(const Written &) const = default;
};
// A writer is a plain function pointer without a context argument, so the calls are logged in a
// global. The loop below clears it before each case.
std::vector<Written> g_written;
EFI_STATUS WriterA(UINT8 bus, UINT8 device, UINT8 function, UINT32 ids) {
  g_written.push_back({1, bus, device, function, ids});
  // The error is deliberate: the search is expected to report EFI_SUCCESS once a writer has been
  // found, whatever that writer returned.
  return EFI_DEVICE_ERROR;
}
EFI_STATUS WriterB(UINT8 bus, UINT8 device, UINT8 function, UINT32 ids) {
  g_written.push_back({2, bus, device, function, ids});
  return EFI_SUCCESS;
}

// The writers here are the test's own functions in the host's calling convention, which only the host
// image's internal calls share.
TEST_F(SubsystemIdTest, TheTableIsSearchedInOrderAndAWildcardMatchesEveryDeviceHostOnly) {
  sim::LoadedImage &image = Load();
  auto search = image.Function<EFI_STATUS (*)(CONST SUBSYSTEM_ID_WRITER_ENTRY *, UINT8, UINT8, UINT8, UINT16, UINT16,
                                              UINT32)>("ProgramSubsystemIdFromTable");
  // Row order matters. The wildcard stands before the 0x0F35 row, so that row can never be
  // reached, and 0x0F35 has to end up in WriterB.
  const SUBSYSTEM_ID_WRITER_ENTRY table[] = {
      {0x8086, 0x0F34, WriterA}, {0x8086, 0xFFFF, WriterB}, {0x8086, 0x0F35, WriterA}, {0xFFFF, 0xFFFF, nullptr}};
  // A null writer ends the table whatever IDs stand beside it. This end row carries the very IDs
  // searched for, so a search that compared IDs first would take it for a match.
  const SUBSYSTEM_ID_WRITER_ENTRY empty[] = {{0x8086, 0x0F34, nullptr}, {0x8086, 0xFFFF, WriterB}};
  const struct {
    const SUBSYSTEM_ID_WRITER_ENTRY *table;
    UINT16 vendor, device;
    EFI_STATUS expected;
    // The number the expected writer logs, or 0 when none may run.
    int writer;
  } cases[] = {
      {table, 0x8086, 0x0F34, EFI_SUCCESS, 1},  // first match wins, its failure is not reported
      {table, 0x8086, 0x0F35, EFI_SUCCESS, 2},  // the wildcard row comes first
      {table, 0x8086, 0x1234, EFI_SUCCESS, 2},
      {table, 0x1022, 0x0F34, EFI_UNSUPPORTED, 0},
      {table, 0xFFFF, 0xFFFF, EFI_UNSUPPORTED, 0},  // the end row is never compared
      {empty, 0x8086, 0x0F34, EFI_UNSUPPORTED, 0},  // an end row first: nothing behind it is seen
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.device);
    g_written.clear();
    // Bus 3, device 29 and function 5 all differ, so swapped arguments would show in the log.
    EXPECT_EQ(search(c.table, 3, 29, 5, c.vendor, c.device, 0xCAFE0001), c.expected);
    if (c.writer == 0) {
      EXPECT_TRUE(g_written.empty());
    } else {
      // Exactly one entry means the search stopped at its first match. For 0x0F34 it must not go
      // on to the wildcard row, even though WriterA failed.
      ASSERT_EQ(g_written.size(), 1u);
      EXPECT_TRUE(g_written[0] == (Written{c.writer, 3, 29, 5, 0xCAFE0001}));
    }
  }
}

// The row index is 8 bits wide: 256 rows are searched and no more, even without an end row among
// them. A row behind them that would match is never read.
TEST_F(SubsystemIdTest, NoMoreThan256RowsAreSearchedHostOnly) {
  sim::LoadedImage &image = Load();
  auto search = image.Function<EFI_STATUS (*)(CONST SUBSYSTEM_ID_WRITER_ENTRY *, UINT8, UINT8, UINT8, UINT16, UINT16,
                                              UINT32)>("ProgramSubsystemIdFromTable");
  std::vector<SUBSYSTEM_ID_WRITER_ENTRY> table(256, SUBSYSTEM_ID_WRITER_ENTRY{0x1022, 0x0F34, WriterA});
  table.push_back({0x8086, 0x0F34, WriterB});
  table.push_back({0xFFFF, 0xFFFF, nullptr});
  g_written.clear();
  EXPECT_EQ(search(table.data(), 3, 29, 5, 0x8086, 0x0F34, 0xCAFE0001), EFI_UNSUPPORTED);
  EXPECT_TRUE(g_written.empty());
  // One row fewer ahead of it, and the same row is the 256th: found.
  table.erase(table.begin());
  EXPECT_EQ(search(table.data(), 3, 29, 5, 0x8086, 0x0F34, 0xCAFE0001), EFI_SUCCESS);
  ASSERT_EQ(g_written.size(), 1u);
  EXPECT_TRUE(g_written[0] == (Written{2, 3, 29, 5, 0xCAFE0001}));
}

}  // namespace

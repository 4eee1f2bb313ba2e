// A real S3 cycle on the simulator: what the driver recorded comes back after suspend, also when
// the table in ACPI NVS memory was altered after lock; and the replay of handmade tables, well
// formed and malformed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/s3/suspend_resume.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::kEhciIds;
using s3test::kEhciLock;
using s3test::S3Test;

class SuspendResumeTest : public S3Test {
 protected:
  // The platform's PCI driver programs the IDs, then the platform locks SMM.
  void ProgramAndLock() {
    // An ASSERT in this helper leaves only the helper, not the test that called it, so a failure
    // here is followed by further ones in the caller.
    Boot();
    Ehci().Set(0x80, 2, 0x0100);  // what earlier firmware left in the lock register
    ASSERT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
    // The lock comes last because it is what closes the table and saves it. A record must be in
    // the table by then to be replayed.
    Smm().SignalDxeSmmReadyToLock();
  }
  void ExpectRegistersBack(const sim::ResumeResult &result) {
    // The streamed message is evaluated only when the expectation fails, so the fault is
    // dereferenced only when there is one.
    EXPECT_TRUE(result.ok()) << result.fault->reason;
    EXPECT_EQ(Ehci().subsystem_ids(), 0x72708086u);
    EXPECT_EQ(Ehci().lock_register(), 0x0100u);
    EXPECT_EQ(Ehci().dropped_writes(), 0u);
    // Fatal, because the lines below index the list. The replay must repeat the unlock with
    // 0x0101, the IDs and the relock with 0x0100. The final register values alone would not show
    // that the order was kept.
    ASSERT_EQ(result.writes.size(), 3u);
    EXPECT_EQ(result.writes[0].address, kEhciLock);
    EXPECT_EQ(result.writes[0].value, 0x0101u);
    EXPECT_EQ(result.writes[1].address, kEhciIds);
    EXPECT_EQ(result.writes[2].value, 0x0100u);
  }
};

TEST_F(SuspendResumeTest, TheSubsystemIdsAreGoneAfterSuspendAndBackAfterResume) {
  ProgramAndLock();
  sim::Suspend(world());
  // Checking the loss first proves that the values seen after the resume come from the replay and
  // are not left over from before the suspend.
  EXPECT_EQ(Ehci().subsystem_ids(), 0u);
  EXPECT_EQ(Ehci().lock_register(), 0u);

  size_t mark = world().trace().Mark();
  sim::ResumeResult result = sim::Resume(world());
  ExpectRegistersBack(result);
  EXPECT_EQ(result.boxes_restored, 2u);
  EXPECT_EQ(result.table_address, SharedState()->TableAddress);
  // The replay reaches the chipset through the bus, in record order.
  std::vector<uint64_t> written;
  // Reads are left out here, since only the order in which the registers are written is of
  // interest.
  for (const sim::Access &access : world().trace().Since(mark))
    if (access.IsWrite()) written.push_back(access.address);
  EXPECT_EQ(written, (std::vector<uint64_t>{kEhciLock, kEhciIds, kEhciLock}));
}

TEST_F(SuspendResumeTest, TheLockedCopyIsReplayedWhateverHappenedToTheTableInNvsMemory) {
  const struct {
    const char *name;
    // Offsets used below: the header fills bytes 0 to 12, the unlock record 13 to 33, the ID
    // record 34 to 56, the relock record 57 to 77 and the terminate record 78 to 80. A record's
    // data starts 19 bytes in, so 34 + 19 is the first ID byte.
    std::function<void(uint8_t *table)> alter;
  } cases[] = {
      {"changed length field", [](uint8_t *t) { t[5] = 0x90; }},
      {"altered record", [](uint8_t *t) { t[34 + 19] = 0x00; }},  // the subsystem vendor ID's low byte
      {"removed terminate record", [](uint8_t *t) { std::memset(t + 78, 0, 3); }},
      {"added record", [](uint8_t *t) {
         // A well-formed 23-byte record that writes 0xDEADDEAD to the ID register at 0xE00E802C.
         // If it were replayed, it would undo the IDs restored before it.
         const uint8_t record[] = {0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0,
                                   0x2C, 0x80, 0x0E, 0xE0, 0, 0, 0, 0, 0xAD, 0xDE, 0xAD, 0xDE};
         std::memcpy(t + 78, record, sizeof record);
         const uint8_t terminate[] = {0xFF, 0x00, 0x03};
         std::memcpy(t + 78 + sizeof record, terminate, 3);
         // The sum is 78 + 23 + 3 = 104. With the length and terminate record both adjusted, the
         // altered table is consistent in itself, so format checks alone would accept it.
         const uint32_t length = 78 + sizeof record + 3;
         std::memcpy(t + 5, &length, 4);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Errors belong to the world that is about to be destroyed, so the previous round's are
    // checked before it goes.
    EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
    // The old world is destroyed before the new one is built. Assignment alone would construct the
    // second while the first still exists.
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    ProgramAndLock();
    BootScriptState *state = SharedState();
    // This is 13 + 21 + 23 + 21. The fixed offsets in the cases depend on it, so the test stops
    // here if the layout changes.
    ASSERT_EQ(state->UsedLength, 78u);
    c.alter(Table(state));

    sim::Suspend(world());
    ExpectRegistersBack(sim::Resume(world()));
    // The bytes in NVS memory are whole again as well: 78 used plus the terminate record. The
    // cases that changed the length field had left 0x90 or 104 there.
    EXPECT_EQ(HeaderLength(state), 81u);
  }
}

TEST_F(SuspendResumeTest, WithoutALockThereIsNothingToReplay) {
  Boot();
  ASSERT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
  // Marked after the programming, so the empty trace below shows that neither the suspend nor the
  // failed resume wrote to the chipset over the bus.
  size_t mark = world().trace().Mark();
  sim::ResumeResult result = sim::SuspendAndResume(world());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.fault->reason.find("no script address lock box"), std::string::npos);
  EXPECT_TRUE(result.writes.empty());
  EXPECT_TRUE(world().trace().Since(mark).empty());
  EXPECT_EQ(Ehci().subsystem_ids(), 0u);
}

// Registers at 0xFED00000 that remember every write, for handmade tables.
class Scratch : public sim::Device {
 public:
  std::string_view Name() const override { return "scratch"; }
  uint64_t Read(uint64_t, unsigned) override { return 0; }
  // The offset is relative to the mapping, so a write to 0xFED00010 is logged as 0x10.
  void Write(uint64_t offset, unsigned width, uint64_t value) override { writes.push_back({offset, width, value}); }
  // The log is kept across a reset. Tests that run several tables clear it themselves.
  void Reset() override {}
  struct Write_ {
    uint64_t offset;
    unsigned width;
    uint64_t value;
    bool operator==(const Write_ &) const = default;
  };
  std::vector<Write_> writes;
};

class ReplayTest : public test::WorldTest {
 protected:
  ReplayTest() : scratch_(world().AddDevice<Scratch>()) { world().bus().MapMemory(0xFED00000, 0x1000, scratch_); }

  // A table: header, the given records, a terminate record, the header's length filled in.
  static std::vector<uint8_t> Table(std::vector<std::vector<uint8_t>> records, bool terminate = true) {
    // A 13-byte header record: opcode 0x00AA, its own length 0x0D, and the table length at offset
    // 5, filled in once all records are in place.
    std::vector<uint8_t> t = {0xAA, 0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto &r : records) t.insert(t.end(), r.begin(), r.end());
    if (terminate) t.insert(t.end(), {0xFF, 0x00, 0x03});
    // Counts the whole table, with the terminate record if there is one. A table built without it
    // still has a header that matches its size, so the missing record is its only fault.
    uint32_t length = static_cast<uint32_t>(t.size());
    std::memcpy(t.data() + 5, &length, 4);
    return t;
  }
  static std::vector<uint8_t> Write(uint32_t width, uint32_t count, uint64_t offset, std::vector<uint8_t> data) {
    std::vector<uint8_t> r(19);
    r[0] = 0x02;
    // Only this low byte of the length is filled, which limits data to 236 bytes. Nothing compares
    // the data with width and count, which lets tests build records that contradict themselves.
    r[2] = static_cast<uint8_t>(19 + data.size());
    std::memcpy(r.data() + 3, &width, 4);
    std::memcpy(r.data() + 7, &count, 4);
    uint64_t address = 0xFED00000 + offset;
    std::memcpy(r.data() + 11, &address, 8);
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }

  Scratch &scratch_;
};

TEST_F(ReplayTest, EachWidthIsAppliedAsThePiBootScriptDefinesIt) {
  using W = Scratch::Write_;
  // Codes 0 to 3 step the address with each unit, 4 to 7 keep it fixed, and 8 to 11 repeat the
  // first unit. A fill record still carries count units: {0x7E, 0, 0} writes 0x7E three times and
  // its zeros go unused. A 64-bit unit arrives as two 32-bit writes.
  const struct {
    const char *name;
    std::vector<uint8_t> record;
    std::vector<W> expected;
  } cases[] = {
      {"8-bit", Write(0, 2, 0x10, {0x11, 0x22}), {{0x10, 1, 0x11}, {0x11, 1, 0x22}}},
      {"16-bit", Write(1, 2, 0x10, {0x11, 0x22, 0x33, 0x44}), {{0x10, 2, 0x2211}, {0x12, 2, 0x4433}}},
      {"32-bit", Write(2, 1, 0x10, {1, 2, 3, 4}), {{0x10, 4, 0x04030201}}},
      {"64-bit, low half first", Write(3, 1, 0x10, {1, 2, 3, 4, 5, 6, 7, 8}), {{0x10, 4, 0x04030201}, {0x14, 4, 0x08070605}}},
      {"FIFO 16-bit", Write(5, 3, 0x20, {1, 0, 2, 0, 3, 0}), {{0x20, 2, 1}, {0x20, 2, 2}, {0x20, 2, 3}}},
      {"fill 8-bit", Write(8, 3, 0x30, {0x7E, 0x00, 0x00}), {{0x30, 1, 0x7E}, {0x31, 1, 0x7E}, {0x32, 1, 0x7E}}},
      {"fill 32-bit", Write(10, 2, 0x40, {1, 2, 3, 4, 9, 9, 9, 9}), {{0x40, 4, 0x04030201}, {0x44, 4, 0x04030201}}},
      {"no units", Write(2, 0, 0x50, {}), {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.writes.clear();
    std::vector<uint8_t> table = Table({c.record});
    sim::ResumeResult result = sim::ReplayBootScript(world(), table.data(), table.size());
    EXPECT_TRUE(result.ok()) << result.fault->reason;
    EXPECT_EQ(scratch_.writes, c.expected);
  }
}

TEST_F(ReplayTest, ARecordAimedAtNothingMappedIsAGuestError) {
  std::vector<uint8_t> table = Table({Write(2, 1, 0x10, {1, 2, 3, 4}), Write(2, 1, 0x10, {5, 6, 7, 8})});
  const uint64_t nowhere = 0xFEE00000;  // the second record's address, outside every mapped range
  // Skips the 13-byte header, the first 23-byte record and the 11 bytes before the second record's
  // address.
  std::memcpy(table.data() + 13 + 23 + 11, &nowhere, 8);
  sim::ResumeResult result = sim::ReplayBootScript(world(), table.data(), table.size());
  EXPECT_TRUE(result.ok()) << "the table itself is well formed";
  EXPECT_EQ(scratch_.writes.size(), 1u);
  ASSERT_EQ(world().guest_errors().size(), 1u);
  EXPECT_NE(world().guest_errors()[0].message.find("0xFEE00000"), std::string::npos)
      << world().guest_errors()[0].message;
  // 0x24 is 36 = 13 + 23, the start of the offending record within the table.
  EXPECT_NE(world().guest_errors()[0].message.find("offset 0x0024"), std::string::npos)
      << world().guest_errors()[0].message;
  world().ClearGuestErrors();
}

TEST_F(ReplayTest, AMalformedTableIsRefusedAtItsFaultAndNothingAfterItIsApplied) {
  // With one data byte a record is 20 bytes long, so in the tables below the second record starts
  // at 33 and the third at 53.
  const std::vector<uint8_t> good = Write(0, 1, 0x00, {0x01});
  const std::vector<uint8_t> after = Write(0, 1, 0x08, {0x02});
  std::vector<uint8_t> wrong_opcode = Write(0, 1, 0x04, {0x03});
  wrong_opcode[0] = 0x05;
  std::vector<uint8_t> too_long = Write(0, 1, 0x04, {0x03});
  // 0x40 makes the record claim bytes 33 to 96, while the whole table has 13 + 60 + 3 = 76.
  too_long[2] = 0x40;
  // Code 12 is the first one past the fill widths, which end at 11.
  std::vector<uint8_t> width_12 = Write(12, 1, 0x04, {0x03});
  std::vector<uint8_t> disagreeing = Write(1, 1, 0x04, {0x03, 0x00});
  // Byte 7 is the low byte of the count. Two 16-bit units need a length of 23, but the record
  // still says 21.
  disagreeing[7] = 2;

  std::vector<uint8_t> no_terminate = Table({good, after}, false);
  std::vector<uint8_t> never_closed = Table({good});
  std::memset(never_closed.data() + 5, 0, 4);
  std::vector<uint8_t> long_header = Table({good});
  long_header[5] = 0xF0;
  std::vector<uint8_t> no_header = Table({good});
  no_header[0] = 0x02;
  // The header counts bytes behind the terminate record: the table was closed at another length.
  std::vector<uint8_t> length_past_terminate = Table({good, after});
  length_past_terminate.insert(length_past_terminate.end(), 4, 0);
  // The length goes from 56 to 60, and four bytes were really added, so it does not run past the
  // data. Only the terminate record, which ends at 56, gives the mismatch away.
  length_past_terminate[5] += 4;

  const struct {
    const char *name;
    std::vector<uint8_t> table;
    uint64_t offset;
    const char *reason;
    // How many records take effect before the refusal. A fault in a record leaves the ones before
    // it applied, while a fault in the header applies none, even if good records follow.
    size_t applied;
  } cases[] = {
      {"unknown opcode", Table({good, wrong_opcode, after}), 33, "unknown opcode 0x0005", 1},
      {"record running past the table", Table({good, too_long, after}), 33, "runs past the end of the table", 1},
      {"no terminate record", no_terminate, 53, "no terminate record", 2},
      {"width code 12", Table({good, width_12}), 33, "width code 12", 1},
      {"length disagreeing with count", Table({good, disagreeing}), 33, "disagrees", 1},
      {"never closed", never_closed, 5, "never closed", 0},
      {"header length past the bytes", long_header, 5, "runs past", 0},
      {"no header record", no_header, 0, "not the table header", 0},
      {"header length past the terminate record", length_past_terminate, 5, "disagrees with the terminate record", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.writes.clear();
    sim::ResumeResult result = sim::ReplayBootScript(world(), c.table.data(), c.table.size());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.fault->offset, c.offset);
    EXPECT_NE(result.fault->reason.find(c.reason), std::string::npos) << result.fault->reason;
    // The device's log and the result's own list must agree, so a write that was made but not
    // reported, or the reverse, is caught.
    EXPECT_EQ(scratch_.writes.size(), c.applied);
    EXPECT_EQ(result.writes.size(), c.applied);
  }
}

}  // namespace

// Slot 11: the platform tables passed on from the configuration database and the "$PIR" routing
// table built on each call.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/protocols/irq_routing.h"
#include "tests/services/service_fixture.h"

namespace {

using services_test::ServiceTest;

// Fills a simulated configuration database with byte runs, calls the routing service and checks
// the out-parameters, the pool blocks and the order of database reads. Pattern makes a run count
// up from its seed, wrapping after 0xFF, so that swapped or shifted data shows. The platform
// tables come back as pointers into the database, which the caller does not free; the record and
// the routing table it points to are pool blocks that the caller does. The failure tests arm an
// allocation fault or leave out a parameter before the call, then check what had been written by
// then.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i);
  return bytes;
}

// One call's status and everything it hands back; the digit in a name is the size of a table entry
// in bytes.
struct Result {
  EFI_STATUS status;
  VOID *table4, *table2, *table1;
  UINT8 count4, count2, count1;
  IRQ_ROUTING_RECORD *record;
};

class IrqRoutingTest : public ServiceTest {
 protected:
  // The database with tables of the given sizes: 4-byte, 2-byte and 1-byte entries, slot entries.
  sim::PcdDatabase &AddTables(size_t size4, size_t size2, size_t size1, size_t slot_bytes) {
    sim::PcdDatabase &pcd = AddPcd();
    // The tokens do not follow the entry sizes: 0x7000000A has 4-byte entries, 0x7000000D 2-byte,
    // 0x7000000C 1-byte, and 0x7000000B the 16-byte slot entries.
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000A, Pattern(size4, 0x40));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000D, Pattern(size2, 0x20));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000C, Pattern(size1, 0x10));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000B, Pattern(slot_bytes, 0x80));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000E, {0xE0, 0xE1, 0xE2, 0xE3});
    return pcd;
  }
  // Asks the protocol directly, so the expected address does not depend on the driver's own
  // accessors.
  void *Value(sim::PcdDatabase &pcd, UINTN token) { return pcd.protocol()->GetPtr(&gIrqRoutingTokenSpaceGuid, token); }

  Result Call() {
    Result r{};
    // Starts as a non-null sentinel, unlike the zeroed rest, so that a null record after a failed
    // call proves the service stored it.
    r.record = reinterpret_cast<IRQ_ROUTING_RECORD *>(0x5A5A);
    r.status = services().GetIrqRoutingInformation(&r.table4, &r.count4, &r.table2, &r.count2, &r.table1, &r.count1,
                                                   &r.record);
    return r;
  }
  // Only for a successful result, as a failed call leaves the record null. The table goes first
  // because its address is read from the record.
  void FreeResult(const Result &r) {
    Free(r.record->Table);
    Free(r.record);
  }
};

TEST_F(IrqRoutingTest, HeaderIsTheFixedPirHeader) {
  AddTables(8, 4, 2, 32);
  Result r = Call();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  // Only the first 32 bytes are compared; the 32-byte slot value puts two 16-byte entries behind
  // them.
  const uint8_t expected[32] = {'$', 'P', 'I', 'R', 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x86, 0x80, 0x2E, 0x12,
                                0,   0,   0,   0,   0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0,    0};
  EXPECT_EQ(std::memcmp(r.record->Table, expected, sizeof expected), 0);
  FreeResult(r);
}

// The expected entry count is the size of the slot value divided by 16, rounded down.
struct SlotCase {
  size_t slot_bytes;
  UINT64 entries;
};

// The table holds the header and the whole slot entries of the value; a trailing part is dropped.
TEST_F(IrqRoutingTest, RoutingTableHoldsTheHeaderAndTheWholeSlotEntries) {
  // Sizes on both sides of a whole entry: 15 bytes give none, and 40 bytes give 40 / 16 = 2 with 8
  // bytes dropped, so the table block is 32 + 2 * 16 = 64 bytes.
  const SlotCase cases[] = {{0, 0}, {15, 0}, {16, 1}, {40, 2}, {48, 3}};
  sim::PcdDatabase &pcd = AddTables(8, 4, 2, 0);
  for (const SlotCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.slot_bytes << "-byte slot value");
    // Replacing the value between rounds is enough: the driver keeps the protocol pointer, but
    // reads sizes and addresses again on each call.
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000B, Pattern(c.slot_bytes, 0x80));
    Result r = Call();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_NE(r.record, nullptr);

    const sim::PoolBlock *record = Block(r.record);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->size, 48u);
    EXPECT_EQ(record->type, EfiBootServicesData);
    const sim::PoolBlock *table = Block(r.record->Table);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, 32 + 16 * c.entries);
    EXPECT_EQ(table->type, EfiBootServicesData);

    auto *bytes = static_cast<uint8_t *>(r.record->Table);
    // The slot pointer leads into the table's own block, just behind the header, so it is not
    // freed separately and dies with the table.
    EXPECT_EQ(r.record->SlotEntries, bytes + 32);
    EXPECT_EQ(r.record->SlotCount, c.entries);
    EXPECT_EQ(r.record->Reserved[0], 0u);
    EXPECT_EQ(r.record->Reserved[1], 0u);
    std::vector<uint8_t> slots = Pattern(c.slot_bytes, 0x80);
    // An empty vector may have a null data pointer, which memcmp must not be given even for a
    // length of zero.
    if (c.entries != 0) {
      EXPECT_EQ(std::memcmp(bytes + 32, slots.data(), 16 * c.entries), 0);
    }
    EXPECT_EQ(r.record->PlatformData, Value(pcd, 0x7000000E));

    FreeResult(r);
    EXPECT_EQ(DriverPool(), 0u);
  }
}

// Sizes in bytes go in, and the counts expected back are the size divided by 4, 2 or 1, cut to 8
// bits.
struct CountCase {
  size_t size4, size2, size1;
  UINT8 count4, count2, count1;
};

// The counts are 8 bits wide: 256 entries are reported as 0.
TEST_F(IrqRoutingTest, PlatformTablesArePassedOnWithTheirEntryCounts) {
  // For the 4-byte table, 1024 / 4 = 256 is cut to 0, 1023 / 4 = 255 drops three bytes and still
  // fits, and 1028 / 4 = 257 is cut to 1. A count of 0 therefore does not prove that a table is
  // empty.
  const CountCase cases[] = {
      {20, 4, 8, 5, 2, 8},
      {1024, 512, 256, 0, 0, 0},
      {1023, 511, 255, 255, 255, 255},
      {1028, 2, 257, 1, 1, 1},
  };
  sim::PcdDatabase &pcd = AddPcd();
  // No slot entries and a single byte of platform data: these two values stay the same while the
  // three platform tables vary.
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000B, {});
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000E, {1});
  for (const CountCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size4 << "/" << c.size2 << "/" << c.size1 << " bytes");
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000A, Pattern(c.size4, 1));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000D, Pattern(c.size2, 2));
    pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000C, Pattern(c.size1, 3));
    Result r = Call();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.count4, c.count4);
    EXPECT_EQ(r.count2, c.count2);
    EXPECT_EQ(r.count1, c.count1);
    // Pointers into the database, not copies.
    EXPECT_EQ(r.table4, Value(pcd, 0x7000000A));
    EXPECT_EQ(r.table2, Value(pcd, 0x7000000D));
    EXPECT_EQ(r.table1, Value(pcd, 0x7000000C));
    FreeResult(r);
  }
  EXPECT_EQ(DriverPool(), 0u);
}

TEST_F(IrqRoutingTest, EachCallHandsOutNewBlocksAndReadsTheDatabaseThroughOneLookup) {
  sim::PcdDatabase &pcd = AddTables(8, 4, 2, 32);
  Result first = Call();
  Result second = Call();
  ASSERT_EQ(first.status, EFI_SUCCESS);
  ASSERT_EQ(second.status, EFI_SUCCESS);
  EXPECT_NE(first.record, second.record);
  EXPECT_NE(first.record->Table, second.record->Table);
  // Two blocks for each call, a record and a routing table, all still held here.
  EXPECT_EQ(DriverPool(), 4u);
  // Nine reads a call, in the order the out-parameters and the record are filled, one protocol
  // lookup for both calls.
  const std::pair<const char *, UINTN> order[] = {
      {"GetPtr", 0x7000000A}, {"GetSize", 0x7000000A}, {"GetPtr", 0x7000000D}, {"GetSize", 0x7000000D},
      {"GetPtr", 0x7000000C}, {"GetSize", 0x7000000C}, {"GetSize", 0x7000000B}, {"GetPtr", 0x7000000B},
      {"GetPtr", 0x7000000E}};
  // Two calls of nine reads each, so i % 9 holds the second call to the same order as the first.
  // The slot value is the one whose size is read before its address, and the last value has no
  // size read at all.
  ASSERT_EQ(pcd.calls().size(), 18u);
  for (size_t i = 0; i < pcd.calls().size(); ++i) {
    const sim::PcdCall &call = pcd.calls()[i];
    EXPECT_EQ(call.member, order[i % 9].first) << i;
    EXPECT_EQ(call.token, order[i % 9].second) << i;
    EXPECT_TRUE(call.space == gIrqRoutingTokenSpaceGuid) << i;
  }
  EXPECT_EQ(pcd.LocateCalls(), 1u);
  FreeResult(first);
  FreeResult(second);
  EXPECT_EQ(DriverPool(), 0u);
}

TEST_F(IrqRoutingTest, FailedRecordAllocationIsUnsupportedWithTheTablesWritten) {
  sim::PcdDatabase &pcd = AddTables(8, 4, 2, 32);
  // The record is the first allocation, made after the three platform tables and counts are
  // stored. Those outputs are therefore filled in even though the call fails, and only the status
  // tells the caller so. Each count is 2: 8 / 4, 4 / 2 and 2 / 1.
  firmware().faults().pool_allocation.FailNth(1);
  Result r = Call();
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(r.record, nullptr);
  EXPECT_EQ(r.table4, Value(pcd, 0x7000000A));
  EXPECT_EQ(r.count4, 2);
  EXPECT_EQ(r.count2, 2);
  EXPECT_EQ(r.count1, 2);
  EXPECT_EQ(DriverPool(), 0u);
}

// The record has been freed by then: the caller gets null, not a dangling record.
TEST_F(IrqRoutingTest, FailedTableAllocationFreesTheRecordAndNullsIt) {
  AddTables(8, 4, 2, 32);
  // The second allocation is the routing table. By then the record exists, so the empty pool below
  // shows that the service gave it back.
  firmware().faults().pool_allocation.FailNth(2);
  Result r = Call();
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_EQ(r.record, nullptr);
  EXPECT_EQ(r.count4, 2);
  EXPECT_EQ(DriverPool(), 0u);
}

// Each of the seven out-parameters left out refuses the call before anything is written or allocated.
TEST_F(IrqRoutingTest, AnyMissingOutParameterIsRefusedAndNothingIsWritten) {
  AddTables(8, 4, 2, 32);
  for (int missing = 0; missing < 7; ++missing) {
    VOID *tables[3] = {reinterpret_cast<VOID *>(0x11), reinterpret_cast<VOID *>(0x22), reinterpret_cast<VOID *>(0x33)};
    UINT8 counts[3] = {7, 7, 7};
    auto *record = reinterpret_cast<IRQ_ROUTING_RECORD *>(0x5A5A);
    // Numbers the parameters in call order and turns the one under test into null; the others keep
    // their valid addresses.
    auto slot = [&](int n, auto *pointer) { return n == missing ? nullptr : pointer; };
    EXPECT_EQ(services().GetIrqRoutingInformation(slot(0, &tables[0]), slot(1, &counts[0]), slot(2, &tables[1]),
                                                  slot(3, &counts[1]), slot(4, &tables[2]), slot(5, &counts[2]),
                                                  slot(6, &record)),
              EFI_INVALID_PARAMETER)
        << missing;
    EXPECT_EQ(tables[0], reinterpret_cast<VOID *>(0x11));
    EXPECT_EQ(tables[2], reinterpret_cast<VOID *>(0x33));
    // One sum covers the three counts, 3 * 7 = 21.
    EXPECT_EQ(counts[0] + counts[1] + counts[2], 21);
    EXPECT_EQ(record, reinterpret_cast<IRQ_ROUTING_RECORD *>(0x5A5A));
  }
  EXPECT_EQ(DriverPool(), 0u);
}

// Without the database every table is empty and null, and the routing table is the header alone.
TEST_F(IrqRoutingTest, WithoutTheDatabaseTablesAreEmptyAndTheRoutingTableIsTheHeader) {
  // The database object exists, but its protocol is not installed, so the driver's lookup fails.
  AddPcd(false);
  Result r = Call();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.table4, nullptr);
  EXPECT_EQ(r.table2, nullptr);
  EXPECT_EQ(r.table1, nullptr);
  EXPECT_EQ(r.count4, 0);
  EXPECT_EQ(r.count2, 0);
  EXPECT_EQ(r.count1, 0);
  ASSERT_NE(r.record, nullptr);
  EXPECT_EQ(r.record->SlotCount, 0u);
  // With a slot size of 0 the block is 32 + 16 * 0 = 32 bytes; the table is still allocated and
  // has to be freed like any other.
  EXPECT_EQ(Block(r.record->Table)->size, 32u);
  EXPECT_EQ(std::memcmp(r.record->Table, "$PIR", 4), 0);
  EXPECT_EQ(r.record->PlatformData, nullptr);
  FreeResult(r);
  EXPECT_EQ(DriverPool(), 0u);
}

}  // namespace

// Slots 12 and 13: the constant flash region table and the region list built on each call.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/protocols/flash_regions.h"
#include "tests/services/service_fixture.h"

namespace {

using services_test::ServiceTest;

// Calls the two flash region services through the loaded image and checks the status, the
// out-parameters, the bytes behind them and the pool. The constant table is read as region
// records, the built list as raw 32-bit words. The block lookup tells the two apart: it gives null
// for the table, but a size, type and owner for a list. A built list belongs to the caller, so a
// test frees it before it expects the driver's pool count to be zero. The second fixture loads an
// image whose hook edits the list, which shows what of the hook's work reaches the caller.
class FlashRegionTest : public ServiceTest {};

TEST_F(FlashRegionTest, TableIsTwoConstantRegionsFollowedByAnAllOnesBlock) {
  VOID *table = nullptr;
  UINT64 count = ~UINT64(0);  // every bit written: a 32-bit store would leave the top half set
  VOID *block = nullptr;
  EXPECT_EQ(services().GetFlashRegionTable(&table, &count, &block), EFI_SUCCESS);

  EXPECT_EQ(count, 2u);
  const auto *regions = static_cast<const FLASH_REGION *>(table);
  // The regions adjoin: 0xFFF80000 + 0x50000 = 0xFFFD0000, the second base, and 0xFFFD0000 +
  // 0x30000 ends exactly at 4 GiB.
  EXPECT_EQ(regions[0].Base, 0xFFF80000u);
  EXPECT_EQ(regions[0].Length, 0x50000u);
  EXPECT_EQ(regions[1].Base, 0xFFFD0000u);
  EXPECT_EQ(regions[1].Length, 0x30000u);
  // The block lies directly behind the table, in the image's constant data, not in pool.
  EXPECT_EQ(static_cast<uint8_t *>(block), static_cast<uint8_t *>(table) + 32);
  const uint8_t ones[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(block, ones, sizeof ones), 0);
  EXPECT_TRUE(image().Contains(table));
  EXPECT_EQ(Block(table), nullptr);
  EXPECT_EQ(DriverPool(), 0u);
}

TEST_F(FlashRegionTest, ListIsAFreshPoolBlockOfTwoRegionsAlthoughTheHookFails) {
  // Calling the image's own hook directly proves that it fails and changes nothing, so the success
  // expected below cannot come from the hook's status.
  auto hook = image().Function<EFI_STATUS (*)(VOID **, UINT8 *)>("FlashRegionCustomizationHook");
  VOID *untouched = reinterpret_cast<VOID *>(0x1234);
  UINT8 untouched_count = 7;
  EXPECT_EQ(hook(&untouched, &untouched_count), EFI_UNSUPPORTED);
  EXPECT_EQ(untouched, reinterpret_cast<VOID *>(0x1234));
  EXPECT_EQ(untouched_count, 7);

  // Both lists stay allocated until they are compared; if the first were freed in the loop, its
  // address could be handed out again.
  VOID *lists[2] = {};
  for (VOID *&list : lists) {
    UINT8 count = 0;
    ASSERT_EQ(services().BuildFlashRegionList(&list, &count), EFI_SUCCESS);
    EXPECT_EQ(count, 2);
    const sim::PoolBlock *block = Block(list);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 16u);
    EXPECT_EQ(block->type, EfiBootServicesData);
    EXPECT_EQ(block->owner, image().name());
    // Base and length alternate as 32-bit words, 4 * 4 = 16 bytes. The first region ends at
    // 0xFFD30000 + 0x250000 = 0xFFF80000.
    const uint32_t expected[4] = {0xFFD30000, 0x250000, 0xFFFD0000, 0x30000};
    EXPECT_EQ(std::memcmp(list, expected, sizeof expected), 0);
  }
  EXPECT_NE(lists[0], lists[1]);
  EXPECT_EQ(DriverPool(), 2u);
  for (VOID *list : lists) Free(list);
  EXPECT_EQ(DriverPool(), 0u);
}

TEST_F(FlashRegionTest, TableRefusesAnyMissingOutParameterAndWritesNothing) {
  // One parameter is null in each round and the other two are valid, so the untouched sentinels
  // show that all three are checked before the first store.
  for (int missing = 0; missing < 3; ++missing) {
    VOID *table = reinterpret_cast<VOID *>(0x1234);
    UINT64 count = 9;
    VOID *block = reinterpret_cast<VOID *>(0x5678);
    EXPECT_EQ(services().GetFlashRegionTable(missing == 0 ? nullptr : &table, missing == 1 ? nullptr : &count,
                                             missing == 2 ? nullptr : &block),
              EFI_INVALID_PARAMETER)
        << missing;
    EXPECT_EQ(table, reinterpret_cast<VOID *>(0x1234));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(block, reinterpret_cast<VOID *>(0x5678));
  }
}

TEST_F(FlashRegionTest, ListRefusesMissingOutParametersWithTheListNulled) {
  // The two refusals differ: a null count still clears the list pointer, while a null list leaves
  // the count as it was.
  VOID *list = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(services().BuildFlashRegionList(&list, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(list, nullptr);

  UINT8 count = 9;
  EXPECT_EQ(services().BuildFlashRegionList(nullptr, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(DriverPool(), 0u);
}

TEST_F(FlashRegionTest, ListAllocationFailureIsOutOfResourcesWithANullList) {
  // Must be armed before the call, whose first pool allocation is the list itself.
  firmware().faults().pool_allocation.FailNth(1);
  VOID *list = reinterpret_cast<VOID *>(0x1234);
  UINT8 count = 9;
  EXPECT_EQ(services().BuildFlashRegionList(&list, &count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(DriverPool(), 0u);
}

// A platform hook that trims the list and fails: the caller gets what it left, and success.
class FlashRegionHookTest : public ServiceTest {
 protected:
  sim::LoadOptions Options() override { return {.path = sim::ImagePath("services-region-hook")}; }
};

TEST_F(FlashRegionHookTest, ServiceReturnsWhatTheHookLeftAndSucceedsAlthoughItFails) {
  VOID *list = nullptr;
  UINT8 count = 0;
  ASSERT_EQ(services().BuildFlashRegionList(&list, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  ASSERT_NE(list, nullptr);
  // All 16 bytes are compared although the count is 1: the hook changed only the first base, so
  // the first length and the whole second region remain in the block.
  const uint32_t expected[4] = {0xFFE00000, 0x250000, 0xFFFD0000, 0x30000};
  EXPECT_EQ(std::memcmp(list, expected, sizeof expected), 0);
  Free(list);
  EXPECT_EQ(DriverPool(), 0u);
}

}  // namespace

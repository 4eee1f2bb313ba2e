// What the report may read through: every piece of simulated memory up to its last byte, nothing
// past it, and nothing of the simulator's own.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/guest_memory.h"
#include "tests/support/fixture.h"

namespace {

// Boots the simulated board, then compares the known bounds of several allocations with what the
// guest-memory queries answer. The first test collects address and size pairs in one list and runs
// the same boundary checks on each, then turns to the loaded image, freed memory and wild
// addresses. The second test covers strings, whose terminator has to lie in the same block as
// their text. Both boot first, since the allocations come from the firmware's boot services.
class GuestMemoryTest : public test::BoardTest {};

TEST_F(GuestMemoryTest, EachPieceIsReadableToItsLastByteAndNotOne) {
  sim::LoadedImage &image = Boot();
  EFI_BOOT_SERVICES *bs = firmware().boot_services();
  struct Piece {
    const char *what;
    uint64_t address;
    uint64_t size;
  };
  std::vector<Piece> pieces;

  void *pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 24, &pool), EFI_SUCCESS);
  pieces.push_back({"pool block", reinterpret_cast<uint64_t>(pool), 24});
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &pages), EFI_SUCCESS);
  pieces.push_back({"page range", pages, 2 * EFI_PAGE_SIZE});
  sim::SmmCore *smm = world().Find<sim::SmmCore>();
  ASSERT_NE(smm, nullptr);
  // One entry spans both areas, so the checks below hold only if the stack follows the pool
  // without a gap and the two count as a single piece.
  pieces.push_back({"SMRAM pool and SMM stack", smm->smram().base(), smm->smram().size() + sim::Smram::kStackSize});
  auto *pcd = world().Find<sim::PcdDatabase>();
  ASSERT_NE(pcd, nullptr);
  const uint8_t *slots = static_cast<const uint8_t *>(pcd->MemberGetPtr(&gIrqRoutingTokenSpaceGuid, PCD_IRQ_SLOT_ENTRIES));
  uint64_t slot_bytes = pcd->MemberGetSize(&gIrqRoutingTokenSpaceGuid, PCD_IRQ_SLOT_ENTRIES);
  pieces.push_back({"configuration database value", reinterpret_cast<uint64_t>(slots), slot_bytes});

  for (const Piece &p : pieces) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(sim::GuestBytesFrom(world(), p.address), p.size);
    // For the 24-byte pool block, 24 bytes remain at offset 0 and 1 remains at offset 23.
    EXPECT_EQ(sim::GuestBytesFrom(world(), p.address + p.size - 1), 1u);
    EXPECT_TRUE(sim::InGuestMemory(world(), p.address, p.size));
    EXPECT_FALSE(sim::InGuestMemory(world(), p.address, p.size + 1));
    // Same length, moved up by one: for the pool block this covers offsets 1 to 24, and offset 24
    // is already outside.
    EXPECT_FALSE(sim::InGuestMemory(world(), p.address + 1, p.size));
  }

  // The image: a variable inside it, and its string of languages read up to the NUL.
  auto *flash_device = image.Symbol("mCurrentFlashDevice");
  EXPECT_TRUE(sim::InGuestMemory(world(), flash_device, sizeof(void *)));
  EXPECT_TRUE(sim::InGuestCode(world(), image.Symbol("ImageEntryPoint")));
  const char text[] = "eng";
  // The array is NUL-terminated, so the refusal comes from where it lies, not from a missing end.
  EXPECT_FALSE(sim::GuestString(world(), text).has_value()) << "the simulator's own memory is not guest memory";

  // A freed block is no longer memory of the world.
  ASSERT_EQ(bs->FreePool(pool), EFI_SUCCESS);
  // The stale pointer serves only as a number here and is not dereferenced by the test.
  EXPECT_EQ(sim::GuestBytesFrom(world(), reinterpret_cast<uint64_t>(pool)), 0u);
  ASSERT_EQ(bs->FreePages(pages, 2), EFI_SUCCESS);
  EXPECT_FALSE(sim::InGuestMemory(world(), pages, 1));

  // With the highest address, adding even one byte wraps to zero; bit 47 alone is the first
  // address above the lower canonical half on x86-64 with 48-bit addresses.
  for (uint64_t wild : {uint64_t(0), uint64_t(0x12345678), ~uint64_t(0), uint64_t(1) << 47})
    EXPECT_EQ(sim::GuestBytesFrom(world(), wild), 0u) << wild;
  EXPECT_FALSE(sim::InGuestCode(world(), &text));
}

TEST_F(GuestMemoryTest, AStringMustEndInsideItsPiece) {
  Boot();
  void *pool = nullptr;
  ASSERT_EQ(firmware().boot_services()->AllocatePool(EfiBootServicesData, 4, &pool), EFI_SUCCESS);
  // Four bytes take in the literal's NUL, which lands on the block's last byte.
  std::memcpy(pool, "abc", 4);
  EXPECT_EQ(sim::GuestString(world(), static_cast<const char *>(pool)), std::optional<std::string>("abc"));
  std::memcpy(pool, "abcd", 4);  // no NUL inside the block
  EXPECT_FALSE(sim::GuestString(world(), static_cast<const char *>(pool)).has_value());
  firmware().boot_services()->FreePool(pool);
}

}  // namespace

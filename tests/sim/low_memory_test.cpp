// The simulator's low memory: one fixed region, placed first fit, so a world gets the same
// addresses whatever else the process has mapped, and a board's windows are kept free as the world
// is built.
#include "sim/low_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "sim/boards/default_board.h"
#include "sim/boards/flash_board.h"
#include "sim/world.h"

namespace {

bool InRegion(uint64_t address, uint64_t size) {
  return address >= sim::kLowRegionBase && address + size <= sim::kLowRegionEnd;
}

TEST(LowMemory, BlocksAreZeroedPagesOfTheRegionPlacedFirstFit) {
  auto *a = static_cast<uint8_t *>(sim::AllocateLow(1));
  auto *b = static_cast<uint8_t *>(sim::AllocateLow(3 * 4096));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(InRegion(reinterpret_cast<uint64_t>(a), 4096));
  EXPECT_TRUE(InRegion(reinterpret_cast<uint64_t>(b), 3 * 4096));
  EXPECT_EQ(reinterpret_cast<uint64_t>(a) % 4096, 0u);
  for (int i = 0; i < 3 * 4096; ++i) ASSERT_EQ(b[i], 0) << i;
  a[4095] = 0x5A;  // the whole page is the block's
  b[0] = 0xA5;
  // A freed block's place is the first taken again, and comes back zeroed.
  sim::FreeLow(a, 1);
  auto *again = static_cast<uint8_t *>(sim::AllocateLow(4096));
  EXPECT_EQ(again, a);
  EXPECT_EQ(again[4095], 0);
  // A block that does not fit in the hole goes past it.
  sim::FreeLow(again, 4096);
  auto *wider = static_cast<uint8_t *>(sim::AllocateLow(2 * 4096));
  EXPECT_GT(wider, b);
  EXPECT_EQ(sim::AllocateLow(sim::kLowRegionEnd - sim::kLowRegionBase), nullptr) << "room for more than the region";
  EXPECT_EQ(sim::AllocateLow(0), nullptr);
  sim::FreeLow(wider, 2 * 4096);
  sim::FreeLow(b, 3 * 4096);
}

// What a booted world placed below 4 GiB: its page arena, its image (a shipping image's copy lies
// there), and every page range the driver was handed.
struct Placed {
  uint64_t arena = 0;
  uint64_t image = 0;
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> pages;
  bool operator==(const Placed &) const = default;
};

Placed BootAndPlace() {
  sim::World world;
  sim::BuildDefaultBoard(world);
  sim::LoadedImage &image = world.loader().Load();
  EXPECT_EQ(image.Start(), EFI_SUCCESS);
  Placed placed{world.firmware().memory().arena_base(),
                reinterpret_cast<uint64_t>(image.loaded_image().ImageBase), {}};
  for (const sim::PageRange &range : world.firmware().memory().LivePages())
    placed.pages.emplace_back(range.address, range.pages, range.owner);
  EXPECT_TRUE(InRegion(placed.arena, world.firmware().memory().arena_size()));
  if (image.kind() == sim::ImageKind::kEfi) {
    EXPECT_TRUE(InRegion(placed.image, 4096));
  }
  EXPECT_FALSE(placed.pages.empty()) << "the boot allocated no pages to compare";
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  return placed;
}

// Two worlds one after the other get the same addresses, though between them the process mapped
// memory below 2 GiB as a library may (where the kernel put the simulator's arena before) and grew
// its heap.
TEST(LowMemory, EachWorldIsPlacedTheSameWhateverElseTheProcessMapped) {
  Placed first = BootAndPlace();
  const uint64_t foreign_size = uint64_t(512) << 20;
  void *foreign = mmap(nullptr, foreign_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  std::vector<std::unique_ptr<char[]>> heap;
  for (int i = 0; i < 64; ++i) heap.push_back(std::make_unique<char[]>(size_t(1) << 16));
  Placed second = BootAndPlace();
  if (foreign != MAP_FAILED) munmap(foreign, foreign_size);
  EXPECT_EQ(second.arena, first.arena);
  EXPECT_EQ(second.pages, first.pages);
  if (sim::SelectedImage() == sim::ImageKind::kEfi) {
    EXPECT_EQ(second.image, first.image);
  }
}

// Once a world placed a board's SPI window below 4 GiB, nothing else the process maps lands there.
TEST(LowMemory, ABoardsWindowIsKeptFreeAsTheWorldIsBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow covers the windows; only the host image runs, which needs none kept free";
#else
  const uint64_t window = 0x6AB00000;  // above the region, where nothing of the simulator lies
  sim::World world;
  sim::FlashBoardOptions options;
  options.spi_base_register = uint32_t(window) | 0x2;
  sim::ConfigureFlash(world, options);
  ASSERT_EQ(world.Find<sim::FlashBoard>()->spi_base(), window);
  void *at = mmap(reinterpret_cast<void *>(window), 4096, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  int why = errno;
  if (at != MAP_FAILED) munmap(at, 4096);
  EXPECT_EQ(at, MAP_FAILED) << "host memory was mapped over the SPI window";
  EXPECT_EQ(why, EEXIST);
#endif
}

}  // namespace

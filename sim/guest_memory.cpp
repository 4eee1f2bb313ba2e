#include "sim/guest_memory.h"

#include <algorithm>

#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"

namespace sim {

namespace {

// Bytes from `address` to the end of [start, start + length), 0 when it lies outside.
uint64_t Room(uint64_t address, uint64_t start, uint64_t length) {
  return address >= start && address - start < length ? length - (address - start) : 0;
}

// An image is one contiguous mapping, so the bytes it holds from `address` on are found by
// bisection on Contains, which every kind of image answers.
uint64_t ImageRoom(const LoadedImage &image, uint64_t address) {
  auto contains = [&](uint64_t offset) {
    return address + offset >= address && image.Contains(reinterpret_cast<const void *>(address + offset));
  };
  if (!contains(0)) return 0;
  uint64_t inside = 0, outside = uint64_t(1) << 32;  // no image comes near 4 GiB
  if (contains(outside)) return outside;
  while (outside - inside > 1) {
    uint64_t middle = inside + (outside - inside) / 2;
    (contains(middle) ? inside : outside) = middle;
  }
  return outside;
}

}  // namespace

uint64_t GuestBytesFrom(World &world, uint64_t address) {
  if (address == 0) return 0;
  const Memory &memory = world.firmware().memory();
  uint64_t room = 0;
  if (const PageRange *range = memory.FindPages(address))
    room = std::max(room, Room(address, range->address, range->pages * EFI_PAGE_SIZE));
  for (const PoolBlock &block : memory.LivePool()) room = std::max(room, Room(address, block.address, block.size));
  if (SmmCore *smm = world.Find<SmmCore>())
    room = std::max(room, Room(address, smm->smram().base(), smm->smram().size() + Smram::kStackSize));
  for (const auto &image : world.loader().images()) room = std::max(room, ImageRoom(*image, address));
  if (const PcdDatabase *pcd = world.Find<PcdDatabase>()) room = std::max(room, pcd->BytesFrom(address));
  return room;
}

bool InGuestCode(World &world, const void *function) {
  return function != nullptr && world.loader().ImageContaining(function) != nullptr;
}

}  // namespace sim

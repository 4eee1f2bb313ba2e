/*
 * Keeps the simulated firmware's pool and page allocations in two address-ordered maps, pool_ for
 * blocks from the host heap and pages_ for ranges cut from one arena reserved at construction. An
 * allocation adds a map entry and fills the memory with 0xAF; a free must match an entry, then
 * fills the memory with 0xDF and erases the entry. The lookup methods read those maps.
 * TakeAwayBootServicesMemory moves boot services entries into taken_, where TakenAway looks them
 * up and the destructor finds the pool blocks it still has to free.
 */
#include "sim/firmware/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hex.h"
#include "sim/low_memory.h"

namespace sim {

Memory::Memory(uint64_t arena_pages) : arena_pages_(arena_pages) {
  // Pages below 4 GiB: the driver stores their addresses in 32-bit fields and the platform's S3
  // path reads them there.
  void *arena = AllocateLow(arena_pages * EFI_PAGE_SIZE);
  // A constructor has no status to return, and the page methods rely on a valid arena_base_, so
  // the process ends here.
  if (arena == nullptr) {
    std::fprintf(stderr, "sim: no room for a page arena of %llu pages in the simulator's low memory\n",
                 static_cast<unsigned long long>(arena_pages));
    std::abort();
  }
  arena_base_ = reinterpret_cast<uint64_t>(arena);
}

// Page ranges go with the arena in one call. Pool blocks are separate host allocations, each held
// in either pool_ or taken_ but not both, so the two loops free each block once.
Memory::~Memory() {
  FreeLow(reinterpret_cast<void *>(arena_base_), arena_pages_ * EFI_PAGE_SIZE);
  for (auto &[address, block] : pool_) std::free(reinterpret_cast<void *>(address));
  for (const Taken &taken : taken_)
    if (taken.pool) std::free(reinterpret_cast<void *>(taken.address));
}

// The host memory of a pool block is not freed here, so the host allocator cannot hand the same
// address out again while taken_ still lists it. In both loops erase returns the next iterator,
// since the erased one is no longer usable.
void Memory::TakeAwayBootServicesMemory() {
  auto boot_services = [](EFI_MEMORY_TYPE type) { return type == EfiBootServicesCode || type == EfiBootServicesData; };
  for (auto it = pool_.begin(); it != pool_.end();) {
    if (!boot_services(it->second.type)) {
      ++it;
      continue;
    }
    taken_.push_back(Taken{it->first, it->second.size, true});
    it = pool_.erase(it);
  }
  for (auto it = pages_.begin(); it != pages_.end();) {
    if (!boot_services(it->second.type)) {
      ++it;
      continue;
    }
    taken_.push_back(Taken{it->first, it->second.pages * EFI_PAGE_SIZE, false});
    it = pages_.erase(it);
  }
}

// Tests half-open ranges for overlap. A length of 0, here or in a taken block, counts as one byte
// so that it still has a position, and an end that wraps is clamped to UINT64_MAX.
bool Memory::TakenAway(uint64_t address, uint64_t length) const {
  uint64_t end = address + (length == 0 ? 1 : length);
  if (end < address) end = UINT64_MAX;
  for (const Taken &taken : taken_)
    if (address < taken.address + std::max<uint64_t>(taken.size, 1) && end > taken.address) return true;
  return false;
}

EFI_STATUS Memory::AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer, const std::string &owner) {
  if (buffer == nullptr || type >= EfiMaxMemoryType || type == EfiConventionalMemory) return EFI_INVALID_PARAMETER;
  // Pool blocks are 8-byte aligned; a block of size 0 is still a distinct block.
  void *block = std::aligned_alloc(8, size == 0 ? 8 : (size + 7) & ~7ULL);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fresh pool memory holds no zeros the driver could rely on.
  std::memset(block, 0xAF, size);
  auto address = reinterpret_cast<uintptr_t>(block);
  // The size asked for is recorded, not the rounded one: a request for 13 bytes occupies 16 bytes
  // of host memory but is listed, and later filled by FreePool, as 13.
  pool_[address] = PoolBlock{address, size, type, owner};
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Memory::FreePool(void *buffer, std::string *error) {
  auto it = pool_.find(reinterpret_cast<uintptr_t>(buffer));
  if (it == pool_.end()) {
    if (error != nullptr)
      *error = std::string("FreePool of ") + Hex(reinterpret_cast<uintptr_t>(buffer)) +
               ", which is not a live pool block (freed twice, or never allocated)";
    return EFI_INVALID_PARAMETER;
  }
  std::memset(buffer, 0xDF, it->second.size);
  std::free(buffer);
  pool_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Memory::AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages, uint64_t *memory,
                                 const std::string &owner, std::string *error) {
  if (memory == nullptr || how >= MaxAllocateType || type >= EfiMaxMemoryType) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  uint64_t bytes = pages * EFI_PAGE_SIZE;
  uint64_t limit = arena_base_ + arena_pages_ * EFI_PAGE_SIZE;  // exclusive
  // The caller's maximum is the last address it accepts, while limit is exclusive, hence the + 1.
  // A maximum above the arena leaves the arena's end as the limit.
  if (how == AllocateMaxAddress && *memory + 1 < limit) limit = *memory + 1;
  if (how == AllocateAddress) {
    uint64_t start = *memory;
    if (start % EFI_PAGE_SIZE != 0 || start < arena_base_ || start + bytes > arena_base_ + arena_size())
      return EFI_NOT_FOUND;
    // Two ranges overlap when each starts before the other ends; a range that merely touches the
    // requested one does not count.
    for (auto &[base, range] : pages_)
      if (start < base + range.pages * EFI_PAGE_SIZE && base < start + bytes) return EFI_NOT_FOUND;
    pages_[start] = PageRange{start, pages, type, owner, how, 0};
    std::memset(reinterpret_cast<void *>(start), 0xAF, bytes);
    return EFI_SUCCESS;
  }
  // Top-down, first fit below the limit, as a firmware core hands out pages.
  limit &= ~uint64_t(EFI_PAGE_SIZE - 1);
  // The search moves top down from the limit, now rounded down to a page boundary: a maximum of
  // 0x10ABFF gives 0x10AC00, then 0x10A000.
  uint64_t top = limit;
  // Read before the search because take overwrites *memory with the start of the range it picked.
  const uint64_t max_address = how == AllocateMaxAddress ? *memory : 0;
  auto take = [&](uint64_t start) {
    pages_[start] = PageRange{start, pages, type, owner, how, max_address};
    std::memset(reinterpret_cast<void *>(start), 0xAF, bytes);
    *memory = start;
    return EFI_SUCCESS;
  };
  // Walks the live ranges from the highest down and looks at the gap between each range's end and
  // top. With top at 0x10E000 and the next range ending at 0x10A000, the gap is 0x4000 bytes, so
  // three pages fit and start at 0x10B000.
  for (auto it = pages_.rbegin(); it != pages_.rend(); ++it) {
    uint64_t range_base = it->first;
    uint64_t range_end = range_base + it->second.pages * EFI_PAGE_SIZE;
    if (range_base >= top) continue;
    // A range that reaches past top, as when the caller's maximum falls inside it, has no gap
    // above it; testing that first keeps the unsigned subtraction from wrapping.
    if (range_end <= top && top - range_end >= bytes) return take(top - bytes);
    top = range_base;
  }
  // What remains is the gap between the arena's base and the lowest range, or the whole space
  // below the limit when no range lies there.
  if (top > arena_base_ && top - arena_base_ >= bytes) return take(top - bytes);
  (void)error;
  return EFI_OUT_OF_RESOURCES;
}

// Only a whole range can be freed, by its start and exact page count: freeing 2 pages of a 3-page
// range is refused and leaves it live.
EFI_STATUS Memory::FreePages(uint64_t memory, uint64_t pages, std::string *error) {
  auto it = pages_.find(memory);
  if (it == pages_.end() || it->second.pages != pages) {
    if (error != nullptr)
      *error = std::string("FreePages of ") + std::to_string(pages) + " pages at " + Hex(memory) +
               ", which is not a range that was allocated";
    return EFI_NOT_FOUND;
  }
  std::memset(reinterpret_cast<void *>(memory), 0xDF, pages * EFI_PAGE_SIZE);
  pages_.erase(it);
  return EFI_SUCCESS;
}

std::vector<PoolBlock> Memory::LivePool(const std::string &owner) const {
  std::vector<PoolBlock> live;
  for (const auto &[address, block] : pool_)
    if (owner.empty() || block.owner == owner) live.push_back(block);
  return live;
}

std::vector<PageRange> Memory::LivePages(const std::string &owner) const {
  std::vector<PageRange> live;
  for (const auto &[address, range] : pages_)
    if (owner.empty() || range.owner == owner) live.push_back(range);
  return live;
}

// Matches the start of a block only; a pointer into its middle gives null, unlike FindPages.
const PoolBlock *Memory::FindPool(const void *address) const {
  auto it = pool_.find(reinterpret_cast<uintptr_t>(address));
  return it == pool_.end() ? nullptr : &it->second;
}

const PageRange *Memory::FindPages(uint64_t address) const {
  // upper_bound gives the first range that starts above address, so the one before it is the only
  // candidate. For two pages at 0x100000, 0x101FFF is found and 0x102000 is not.
  auto it = pages_.upper_bound(address);
  if (it == pages_.begin()) return nullptr;
  --it;
  return address < it->first + it->second.pages * EFI_PAGE_SIZE ? &it->second : nullptr;
}

bool Memory::InReservedPages(uint64_t address, uint64_t size) const {
  const PageRange *range = FindPages(address);
  if (range == nullptr) return false;
  if (range->type != EfiACPIMemoryNVS && range->type != EfiReservedMemoryType) return false;
  // The first test rejects a sum that wraps. The span must end within this one range, even if the
  // next range is adjacent and also reserved.
  return address + size >= address && address + size <= range->address + range->pages * EFI_PAGE_SIZE;
}

}  // namespace sim

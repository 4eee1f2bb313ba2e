#include "sim/low_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "sim/hex.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;

struct Region {
  std::mutex lock;
  std::map<uint64_t, uint64_t> blocks;  // base -> bytes, live blocks of the region
};

// Reserved on first use, before the first block is placed, and kept for the process's life.
Region &TheRegion() {
  static Region *region = [] {
    void *at = mmap(reinterpret_cast<void *>(kLowRegionBase), kLowRegionEnd - kLowRegionBase, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (at != reinterpret_cast<void *>(kLowRegionBase)) {
      int why = at == MAP_FAILED ? errno : EEXIST;
      if (at != MAP_FAILED) munmap(at, kLowRegionEnd - kLowRegionBase);
      std::fprintf(stderr, "sim: cannot reserve the simulator's memory at %s to %s: %s\n", Hex(kLowRegionBase).c_str(),
                   Hex(kLowRegionEnd).c_str(), std::strerror(why));
      std::abort();
    }
    return new Region;
  }();
  return *region;
}

// Puts [base, base + bytes) back to a reservation without access, releasing its pages.
void Unback(uint64_t base, uint64_t bytes) {
  if (mmap(reinterpret_cast<void *>(base), bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
           -1, 0) == MAP_FAILED) {
    std::perror("sim: cannot release the simulator's low memory");
    std::abort();
  }
}

}  // namespace

void *AllocateLow(uint64_t bytes) {
  Region &region = TheRegion();
  std::lock_guard<std::mutex> hold(region.lock);
  if (bytes == 0 || bytes > kLowRegionEnd - kLowRegionBase) return nullptr;
  bytes = (bytes + kPage - 1) & ~(kPage - 1);
  uint64_t at = kLowRegionBase;
  for (const auto &[base, size] : region.blocks) {
    if (base - at >= bytes) break;
    at = base + size;
  }
  if (kLowRegionEnd - at < bytes) return nullptr;
  // MAP_NORESERVE: the firmware's arena is large and mostly untouched.
  if (mmap(reinterpret_cast<void *>(at), bytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
    return nullptr;
  region.blocks.emplace(at, bytes);
  return reinterpret_cast<void *>(at);
}

void FreeLow(void *block, uint64_t bytes) {
  Region &region = TheRegion();
  std::lock_guard<std::mutex> hold(region.lock);
  auto it = region.blocks.find(reinterpret_cast<uint64_t>(block));
  if (it == region.blocks.end() || it->second != ((bytes + kPage - 1) & ~(kPage - 1))) {
    std::fprintf(stderr, "sim: %s is not a block of the simulator's low memory\n",
                 Hex(reinterpret_cast<uint64_t>(block)).c_str());
    std::abort();
  }
  Unback(it->first, it->second);
  region.blocks.erase(it);
}

std::optional<std::string> WindowPlacementProblem(uint64_t base, uint64_t size) {
  uint64_t end = base + size;
  if (base < kLowestWindow)
    return "would lie in the first MiB (below " + Hex(kLowestWindow) + "), which a host may forbid a process to map";
  if (base < kLowRegionEnd && kLowRegionBase < end)
    return "would overlap the simulator's own memory at " + Hex(kLowRegionBase) + " to " + Hex(kLowRegionEnd - 1);
  return std::nullopt;
}

}  // namespace sim

#include "sim/firmware/smm.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hex.h"

namespace sim {

namespace {

constexpr uint64_t kSmramAlignment = 16;

uint64_t Rounded(uint64_t size) {
  uint64_t rounded = (size + kSmramAlignment - 1) & ~(kSmramAlignment - 1);
  return rounded == 0 ? kSmramAlignment : rounded;
}

uint64_t PageRounded(uint64_t size) { return (size + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1); }

}  // namespace

// ---- SMRAM -----------------------------------------------------------------------------------

Smram::Smram(uint64_t size) : size_(size) {
  void *region = mmap(nullptr, size + kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    std::fprintf(stderr, "sim: cannot map %llu bytes of SMRAM\n", static_cast<unsigned long long>(size + kStackSize));
    std::abort();
  }
  base_ = static_cast<uint8_t *>(region);
  ranges_.push_back(SmramRange{base(), size + kStackSize, "SMRAM pool and SMM stack"});
}

Smram::~Smram() { munmap(base_, size_ + kStackSize); }

EFI_STATUS Smram::Allocate(EFI_MEMORY_TYPE type, uint64_t size, void **buffer, const std::string &owner) {
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  uint64_t rounded = Rounded(size);
  // First fit between the live blocks.
  uint64_t offset = 0;
  for (const auto &[start, block] : blocks_) {
    if (start >= offset + rounded) break;
    offset = start + Rounded(block.size);
  }
  if (offset + rounded > size_) return EFI_OUT_OF_RESOURCES;
  std::memset(base_ + offset, kFreshPattern, rounded);
  blocks_[offset] = PoolBlock{reinterpret_cast<uintptr_t>(base_ + offset), size, type, owner};
  *buffer = base_ + offset;
  return EFI_SUCCESS;
}

EFI_STATUS Smram::Free(void *buffer, std::string *error) {
  auto address = reinterpret_cast<uint64_t>(buffer);
  auto it = address >= base() ? blocks_.find(address - base()) : blocks_.end();
  if (it == blocks_.end()) {
    *error = "SmmFreePool of " + Hex(address) + ", which is not an SMRAM pool block";
    return EFI_INVALID_PARAMETER;
  }
  blocks_.erase(it);
  return EFI_SUCCESS;
}

std::vector<PoolBlock> Smram::Live(const std::string &owner) const {
  std::vector<PoolBlock> live;
  for (const auto &[offset, block] : blocks_)
    if (owner.empty() || block.owner == owner) live.push_back(block);
  return live;
}

bool Smram::Overlaps(uint64_t address, uint64_t length) const {
  if (length == 0) return false;
  uint64_t last = address + length - 1;
  if (last < address) last = UINT64_MAX;
  for (const SmramRange &range : ranges_)
    if (address < range.base + range.size && last >= range.base) return true;
  return false;
}

void Smram::AddImage(uint64_t base, uint64_t size, const std::string &name) {
  ranges_.push_back(SmramRange{base, PageRounded(size), "image " + name});
}

}  // namespace sim

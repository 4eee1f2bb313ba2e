// Firmware memory: pool blocks and pages handed out are real host memory, so an address the
// driver stores is a usable pointer. Pages come from an arena in the simulator's low memory (see
// low_memory.h), below 4 GiB, so AllocateMaxAddress with a 32-bit limit is honoured. Every block
// is accounted with its owner; a block freed twice or a page range freed that was never allocated
// is a guest error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/uefi/system_table.h"

namespace sim {

struct PoolBlock {
  uintptr_t address = 0;
  uint64_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string owner;
};

struct PageRange {
  uint64_t address = 0;
  uint64_t pages = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string owner;
  // How the caller asked for the range: the allocation type and, for AllocateMaxAddress, the
  // highest address it accepted.
  EFI_ALLOCATE_TYPE how = AllocateAnyPages;
  uint64_t max_address = 0;
};

class Memory {
 public:
  // `arena_pages` pages below 4 GiB back AllocatePages.
  explicit Memory(uint64_t arena_pages = 16384);
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // On failure `error` says what the caller did wrong (a guest error).
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void **buffer, const std::string &owner);
  EFI_STATUS FreePool(void *buffer, std::string *error);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, uint64_t pages, uint64_t *memory,
                           const std::string &owner, std::string *error);
  EFI_STATUS FreePages(uint64_t memory, uint64_t pages, std::string *error);

  // Live blocks and ranges, of one owner or of all when `owner` is empty.
  std::vector<PoolBlock> LivePool(const std::string &owner = {}) const;
  std::vector<PageRange> LivePages(const std::string &owner = {}) const;
  const PoolBlock *FindPool(const void *address) const;
  const PageRange *FindPages(uint64_t address) const;  // the range that contains `address`
  // [address, address + size) lies inside one range of ACPI NVS or reserved pages: memory that
  // nothing else reuses, which the locked SMM communication layer and lock box handler accept.
  bool InReservedPages(uint64_t address, uint64_t size) const;

  // At ExitBootServices: every pool block and page range of the boot services types leaves the
  // firmware's accounting (no longer live, found or freeable); its host memory stays mapped, so
  // a stray access reads stale bytes instead of crashing the simulation.
  void TakeAwayBootServicesMemory();
  // Whether any byte of [address, address + length) was boot services memory taken away.
  bool TakenAway(uint64_t address, uint64_t length) const;

  uint64_t arena_base() const { return arena_base_; }
  uint64_t arena_size() const { return arena_pages_ * EFI_PAGE_SIZE; }

 private:
  std::map<uintptr_t, PoolBlock> pool_;
  std::map<uint64_t, PageRange> pages_;
  struct Taken {
    uint64_t address;
    uint64_t size;
    bool pool;  // a pool block, freed with the arena's other host memory at the end
  };
  std::vector<Taken> taken_;
  uint64_t arena_base_ = 0;
  uint64_t arena_pages_ = 0;
};

}  // namespace sim

/*
 * Routes each access to the device whose range holds the address, charging virtual time and
 * recording a trace entry for driver accesses. Lookup goes through Find, which tries the last
 * range hit and falls back to FindAny; where that misses, driver accesses consult the unassigned
 * ranges before reporting a guest error. The cached pointers point into the range vectors, so code
 * that changes those vectors has to call Forget. Peek and Poke reach the same devices without
 * moving the clock.
 */
#include "sim/chipset/bus.h"

#include <cstdio>
#include <cstdlib>

#include "sim/hex.h"

namespace sim {

namespace {

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 0xFFFF.
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1); }

}  // namespace

void Bus::MapMemory(uint64_t base, uint64_t size, Device &device) {
  for (const Range &r : memory_) {
    // Ranges are half-open, so neighbours pass: with 0x1000 bytes mapped at 0x1000, a new base of
    // 0x2000 fails the first test.
    if (base < r.base + r.size && r.base < base + size) {
      std::fprintf(stderr, "sim: %s at %s overlaps %s\n", std::string(device.Name()).c_str(), Hex(base).c_str(),
                   std::string(r.device->Name()).c_str());
      std::abort();
    }
  }
  // push_back may reallocate the vector, which would leave the cached range pointers dangling.
  Forget();
  memory_.push_back(Range{base, size, &device});
}

void Bus::MapIo(uint16_t port, uint16_t count, Device &device) {
  Forget();
  io_.push_back(Range{port, count, &device});
}

// Drops the device's ranges in both address spaces and does nothing for a device that has none, so
// callers can unmap before every remap. Unassigned ranges stay.
void Bus::Unmap(const Device &device) {
  Forget();
  std::erase_if(memory_, [&](const Range &r) { return r.device == &device; });
  std::erase_if(io_, [&](const Range &r) { return r.device == &device; });
}

// No Forget here: the cache points into memory_ and io_, not into the unassigned lists.
void Bus::MapUnassigned(AddressSpace space, uint64_t base, uint64_t size, Device &nothing) {
  (space == AddressSpace::kIo ? unassigned_io_ : unassigned_memory_).push_back(Range{base, size, &nothing});
}

const Bus::Range *Bus::FindUnassigned(AddressSpace space, uint64_t address) const {
  for (const Range &r : space == AddressSpace::kIo ? unassigned_io_ : unassigned_memory_)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

const Bus::Range *Bus::FindAny(const std::vector<Range> &ranges, uint64_t address) const {
  // The cache slot is chosen by the vector's identity, so callers must pass memory_ or io_ itself,
  // not a copy. A miss leaves the slot as it was.
  const Range *&last = &ranges == &memory_ ? last_memory_ : last_io_;
  for (const Range &r : ranges) {
    if (address >= r.base && address - r.base < r.size) {
      last = &r;
      return &r;
    }
  }
  return nullptr;
}

// Mapped devices alone are reported, not unassigned ranges; on a miss *offset is left unwritten.
Device *Bus::DeviceAt(uint64_t address, uint64_t *offset) const {
  const Range *r = Find(memory_, address);
  if (r == nullptr) return nullptr;
  if (offset != nullptr) *offset = address - r->base;
  return r->device;
}

std::string Bus::RegisterNameAt(uint64_t address, unsigned width) const {
  const Range *r = Find(memory_, address);
  return r == nullptr ? std::string() : r->device->RegisterName(address - r->base, width);
}

// Takes the caller's `now`, since the clock has already been advanced and the trace should show
// when the access began.
uint64_t Bus::UnmappedRead(uint64_t now, uint64_t address, unsigned width) {
  if (const Range *nothing = FindUnassigned(AddressSpace::kMemory, address)) {
    uint64_t value = nothing->device->Read(address - nothing->base, width) & AllOnes(width);
    trace_.Record(now, AccessKind::kRead, AddressSpace::kMemory, width, address, value, nothing->device, 0);
    return value;
  }
  uint64_t value = AllOnes(width);
  host_.GuestError("bus", "read" + std::to_string(8 * width) + " at " + Hex(address) + ": nothing is mapped there");
  trace_.Record(now, AccessKind::kRead, AddressSpace::kMemory, width, address, value, nullptr, 0);
  return value;
}

uint64_t Bus::Read(uint64_t address, unsigned width) {
  // The start time is taken before the cost is charged: an access begun at 5000 ns with a cost of
  // 100 is traced at 5000, while the device runs with the clock at 5100.
  uint64_t now = clock_.NowNs();
  clock_.AdvanceNs(cost_.mmio_ns);
  const Range *r = Find(memory_, address);
  if (r == nullptr) return UnmappedRead(now, address, width);
  uint64_t value = r->device->Read(address - r->base, width) & AllOnes(width);
  trace_.Record(now, AccessKind::kRead, AddressSpace::kMemory, width, address, value, r->device, address - r->base);
  return value;
}

void Bus::Write(uint64_t address, unsigned width, uint64_t value) {
  value &= AllOnes(width);
  uint64_t now = clock_.NowNs();
  clock_.AdvanceNs(cost_.mmio_ns);
  const Range *r = Find(memory_, address);
  // A write to an unassigned range is traced and dropped without a guest error; the range's device
  // does not get the write.
  if (r == nullptr && (r = FindUnassigned(AddressSpace::kMemory, address)) != nullptr) {
    trace_.Record(now, AccessKind::kWrite, AddressSpace::kMemory, width, address, value, r->device, 0);
    return;
  }
  if (r == nullptr) {
    host_.GuestError("bus", "write" + std::to_string(8 * width) + " of " + Hex(value) + " at " + Hex(address) +
                                ": nothing is mapped there");
    trace_.Record(now, AccessKind::kWrite, AddressSpace::kMemory, width, address, value, nullptr, 0);
    return;
  }
  // Recorded before the device acts, so whatever the write triggers follows it in the trace. It
  // also leaves r unused after the handler, which matters if the handler maps or unmaps a range.
  trace_.Record(now, AccessKind::kWrite, AddressSpace::kMemory, width, address, value, r->device, address - r->base);
  r->device->Write(address - r->base, width, value);
}

uint64_t Bus::IoRead(uint16_t port, unsigned width) {
  uint64_t now = clock_.NowNs();
  clock_.AdvanceNs(cost_.io_ns);
  const Range *r = Find(io_, port);
  // An unassigned range goes through the same path as a mapped one, so its trace entry carries the
  // real offset, unlike the 0 recorded for memory.
  if (r == nullptr) r = FindUnassigned(AddressSpace::kIo, port);
  uint64_t value;
  if (r == nullptr) {
    // Nothing decodes the port: the read floats high.
    value = AllOnes(width);
    host_.GuestError("bus", "in" + std::to_string(8 * width) + " from port " + Hex(port) + ": nothing decodes it");
    trace_.Record(now, AccessKind::kRead, AddressSpace::kIo, width, port, value, nullptr, 0);
    return value;
  }
  value = r->device->Read(port - r->base, width) & AllOnes(width);
  trace_.Record(now, AccessKind::kRead, AddressSpace::kIo, width, port, value, r->device, port - r->base);
  return value;
}

// The device's Read still runs, so any side effect it has happens here too. An unmapped address
// gives all ones with no guest error.
uint64_t Bus::Peek(uint64_t address, unsigned width) {
  const Range *r = Find(memory_, address);
  if (r == nullptr) return AllOnes(width);
  return r->device->Read(address - r->base, width) & AllOnes(width);
}

// With nothing mapped the value is dropped, though a traced call still leaves an entry without a
// device.
void Bus::Poke(uint64_t address, unsigned width, uint64_t value, bool traced) {
  value &= AllOnes(width);
  const Range *r = Find(memory_, address);
  if (traced)
    trace_.Record(clock_.NowNs(), AccessKind::kWrite, AddressSpace::kMemory, width, address, value,
                  r != nullptr ? r->device : nullptr, r != nullptr ? address - r->base : 0);
  if (r != nullptr) r->device->Write(address - r->base, width, value);
}

}  // namespace sim

// The record of everything the driver did to the hardware, and of the spans of virtual time
// (stalls, SPI cycles, initialisers) that the timeline shows.
//
// A run of accesses that repeat one access (a status register polled until it changes) or walk
// through memory with it (flash read byte by byte, every byte erased) is kept as one entry with
// its count, so a long poll or scan costs one entry, not one per access. The run is exact: every
// access of it is the same read or write of the same width and value, on the same device and
// register, at an address that moves by `stride` (0 or one access width, up or down) and a time
// that moves by `interval_ns`. `accesses()` and `Since()` hand out every access, runs expanded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chipset/device.h"

namespace sim {

enum class AccessKind : uint8_t { kRead, kWrite };
enum class AddressSpace : uint8_t { kMemory, kIo };

struct Access {
  uint64_t time_ns = 0;  // when the access was made, before its cost was added
  AccessKind kind = AccessKind::kRead;
  AddressSpace space = AddressSpace::kMemory;
  uint8_t width = 0;     // bytes: 1, 2 or 4
  uint64_t address = 0;  // physical address, or port number
  uint64_t value = 0;
  std::string device;    // the model's name, empty when nothing answered
  std::string reg;       // the register's name as the model knows it, may be empty
  // A run: `count` accesses, the i-th at time_ns + i * interval_ns and address + i * stride.
  uint64_t count = 1;
  int64_t stride = 0;
  uint64_t interval_ns = 0;

  bool IsRead() const { return kind == AccessKind::kRead; }
  bool IsWrite() const { return kind == AccessKind::kWrite; }
  bool IsRun() const { return count > 1; }
  // The same access but for its address and time: what a run repeats.
  bool SameAs(const Access &o) const {
    return kind == o.kind && space == o.space && width == o.width && value == o.value && device == o.device &&
           reg == o.reg;
  }
  // The i-th access of the run, as a single access.
  Access At(uint64_t i) const {
    Access one = *this;
    one.time_ns = time_ns + i * interval_ns;
    one.address = address + uint64_t(int64_t(i) * stride);
    one.count = 1;
    one.stride = 0;
    one.interval_ns = 0;
    return one;
  }
  uint64_t LastAddress() const { return address + uint64_t(int64_t(count - 1) * stride); }
};

struct TimeSpan {
  std::string name;      // "Stall", "SPI cycle 0x9F", "SpiInitialize", ...
  std::string category;  // "stall", "spi", "initialiser", "service"
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

// How a run goes on, as the trace prints it after its first access: "(50 accesses, every 100 ns)",
// "(3915760 accesses, address +1 each, every 100 ns)".
std::string RunText(const Access &run);

class Trace {
 public:
  // Appends the access, or counts it into the run the last entry holds when it continues it.
  void Record(Access access);
  // The same for an access the bus made on `device` (null: nothing answered) at `offset` in it:
  // the names are only looked up when the access does not continue the run.
  [[gnu::always_inline]] void Record(uint64_t time_ns, AccessKind kind, AddressSpace space, unsigned width,
                                     uint64_t address, uint64_t value, const Device *device, uint64_t offset) {
    // The common case of a poll or a scan, kept inline: the access continues the last run.
    if (device != nullptr && device == last_device_ && !sealed_ && address == next_address_ &&
        time_ns == next_time_ns_) {
      Access &run = entries_.back();
      if (run.kind == kind && run.space == space && run.width == width && run.value == value &&
          (device->NamesRegisters() ? NameIs(*device, offset, width, run.reg) : run.reg.empty())) {
        Extend(run, address, time_ns);
        ++access_count_;
        return;
      }
    }
    RecordNew(time_ns, kind, space, width, address, value, device, offset);
  }
  void RecordSpan(TimeSpan span) { spans_.push_back(std::move(span)); }

  // The entries as kept: one per access, or one per run.
  const std::vector<Access> &entries() const { return entries_; }
  // Every access, runs expanded.
  std::vector<Access> accesses() const { return Expand(0); }
  uint64_t access_count() const { return access_count_; }
  const std::vector<TimeSpan> &spans() const { return spans_; }

  // A position to take the accesses made after it. No run continues across a mark.
  size_t Mark() {
    sealed_ = true;
    return entries_.size();
  }
  std::vector<Access> Since(size_t mark) const { return Expand(mark); }
  size_t SpanMark() const { return spans_.size(); }
  std::vector<TimeSpan> SpansSince(size_t mark) const {
    return std::vector<TimeSpan>(spans_.begin() + static_cast<std::ptrdiff_t>(mark), spans_.end());
  }

  void Clear() {
    entries_.clear();
    spans_.clear();
    access_count_ = 0;
    sealed_ = false;
    last_device_ = nullptr;
    next_address_ = next_time_ns_ = ~0ULL;
  }

 private:
  // Whether an access at `address` and `time_ns` continues `run` (of the same access): the first
  // repeat fixes the stride (the same address, or the next or previous unit) and the interval.
  static bool Continues(const Access &run, uint64_t address, uint64_t time_ns) {
    if (time_ns < run.time_ns) return false;
    if (run.count == 1) {
      int64_t stride = int64_t(address - run.address);
      return stride == 0 || stride == run.width || stride == -int64_t(run.width);
    }
    return address == run.address + uint64_t(int64_t(run.count) * run.stride) &&
           time_ns == run.time_ns + run.count * run.interval_ns;
  }
  void Extend(Access &run, uint64_t address, uint64_t time_ns) {
    if (run.count == 1) {
      run.stride = int64_t(address - run.address);
      run.interval_ns = time_ns - run.time_ns;
    }
    ++run.count;
    next_address_ = address + uint64_t(run.stride);
    next_time_ns_ = time_ns + run.interval_ns;
  }
  static bool NameIs(const Device &device, uint64_t offset, unsigned width, const std::string &name);
  void RecordNew(uint64_t time_ns, AccessKind kind, AddressSpace space, unsigned width, uint64_t address,
                 uint64_t value, const Device *device, uint64_t offset);
  std::vector<Access> Expand(size_t from) const;

  std::vector<Access> entries_;
  std::vector<TimeSpan> spans_;
  uint64_t access_count_ = 0;
  bool sealed_ = false;  // the last entry takes no more accesses
  const Device *last_device_ = nullptr;  // the device of the last entry, when the bus made it
  // Where and when a run of two or more accesses goes on; a single access may go on anywhere.
  uint64_t next_address_ = ~0ULL;
  uint64_t next_time_ns_ = ~0ULL;
};

}  // namespace sim

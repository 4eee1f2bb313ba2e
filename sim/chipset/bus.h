// The bus of physical address ranges and I/O ports. Every access from the driver arrives here
// through the host backend of the hardware facade: it costs virtual time, it is traced, and it
// reaches the device mapped at that address. An access where nothing is mapped is a guest error
// and reads all ones, unless the board says that nothing decodes there (MapUnassigned): then the
// range's own answer comes back, as on that machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chipset/clock.h"
#include "sim/chipset/device.h"
#include "sim/chipset/trace.h"

namespace sim {

struct AccessCost {
  uint64_t mmio_ns = 100;  // one memory-mapped register access
  uint64_t io_ns = 1000;   // one I/O port access
  uint64_t spin_ns = 10;   // one spin-loop hint
};

class Bus {
 public:
  Bus(Clock &clock, Trace &trace, DeviceHost &host) : clock_(clock), trace_(trace), host_(host) {}

  void MapMemory(uint64_t base, uint64_t size, Device &device);
  void MapIo(uint16_t port, uint16_t count, Device &device);
  void Unmap(const Device &device);
  // A range nothing decodes, answered by `nothing` wherever no device is mapped.
  void MapUnassigned(AddressSpace space, uint64_t base, uint64_t size, Device &nothing);

  // Accesses from the driver: timed and traced.
  uint64_t Read(uint64_t address, unsigned width);
  void Write(uint64_t address, unsigned width, uint64_t value);
  uint64_t IoRead(uint16_t port, unsigned width);

  // Accesses of the simulator itself (boot script replay, tests, reports): not timed, but
  // traced when `traced` is set, so a replay shows in the trace.
  uint64_t Peek(uint64_t address, unsigned width);
  void Poke(uint64_t address, unsigned width, uint64_t value, bool traced = false);

  Device *DeviceAt(uint64_t address, uint64_t *offset = nullptr) const;
  std::string RegisterNameAt(uint64_t address, unsigned width) const;
  // Base and size of every memory range a device answers.
  std::vector<std::pair<uint64_t, uint64_t>> MemoryRanges() const {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const Range &r : memory_) ranges.emplace_back(r.base, r.size);
    return ranges;
  }

  AccessCost &cost() { return cost_; }

 private:
  struct Range {
    uint64_t base;
    uint64_t size;
    Device *device;
  };
  // Accesses come in streaks on one device (a poll, a scan): the range found last is tried first.
  const Range *Find(const std::vector<Range> &ranges, uint64_t address) const {
    const Range *last = &ranges == &memory_ ? last_memory_ : last_io_;
    if (last != nullptr && address - last->base < last->size && address >= last->base) return last;
    return FindAny(ranges, address);
  }
  const Range *FindAny(const std::vector<Range> &ranges, uint64_t address) const;
  [[gnu::noinline]] uint64_t UnmappedRead(uint64_t now, uint64_t address, unsigned width);
  const Range *FindUnassigned(AddressSpace space, uint64_t address) const;

  Clock &clock_;
  Trace &trace_;
  DeviceHost &host_;
  AccessCost cost_;
  std::vector<Range> memory_;
  std::vector<Range> io_;
  std::vector<Range> unassigned_memory_;
  std::vector<Range> unassigned_io_;
  // The range Find returned last; null whenever the ranges change.
  mutable const Range *last_memory_ = nullptr;
  mutable const Range *last_io_ = nullptr;
  void Forget() { last_memory_ = last_io_ = nullptr; }
};

}  // namespace sim

// A block of plain registers for targets that write anywhere in a range: every byte keeps what was
// written last and reads back; power-on and S3 suspend clear it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/chipset/device.h"
#include "sim/world.h"

namespace fuzz {

class ScratchDevice : public sim::Device {
 public:
  explicit ScratchDevice(uint64_t size) : bytes_(size) {}
  std::string_view Name() const override { return "scratch"; }
  // An access that runs past the end keeps only its bytes inside; the rest read as ones.
  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t value = ~0ull;
    std::memcpy(&value, bytes_.data() + offset, Inside(offset, width));
    return value;
  }
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    std::memcpy(bytes_.data() + offset, &value, Inside(offset, width));
  }
  void Reset() override { std::fill(bytes_.begin(), bytes_.end(), 0); }

  // Maps a fresh device of `size` bytes at `base`.
  static ScratchDevice &Map(sim::World &world, uint64_t base, uint64_t size) {
    ScratchDevice &device = world.AddDevice<ScratchDevice>(size);
    world.bus().MapMemory(base, size, device);
    return device;
  }

 private:
  size_t Inside(uint64_t offset, unsigned width) const {
    return offset >= bytes_.size() ? 0 : std::min<size_t>(width, bytes_.size() - offset);
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace fuzz

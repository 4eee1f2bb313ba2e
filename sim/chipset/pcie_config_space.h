// PCI Express enhanced configuration space: 256 MiB memory-mapped at 0xE0000000, one 4 KiB page per
// function at (bus << 20) + (device << 15) + (function << 12). An absent function reads all ones
// and drops writes, as the root complex does.
#pragma once

#include <map>
#include <memory>

#include "sim/chipset/device.h"
#include "sim/chipset/pci_function.h"

namespace sim {

inline constexpr uint64_t kPcieConfigBase = 0xE0000000;
inline constexpr uint64_t kPcieConfigSize = 0x10000000;

class PcieConfigSpace : public Device {
 public:
  std::string_view Name() const override { return "pcie"; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  std::string RegisterName(uint64_t offset, unsigned width) const override;

  // Takes ownership; returns the function for the caller to configure.
  template <class F>
  F &Add(PciAddress address, std::unique_ptr<F> function) {
    F &ref = *function;
    Place(address, std::move(function));
    return ref;
  }
  PciFunction *At(PciAddress address) const;
  const std::map<uint32_t, std::unique_ptr<PciFunction>> &functions() const { return functions_; }

  static uint32_t Key(PciAddress a) { return (uint32_t(a.bus) << 8) | (uint32_t(a.device) << 3) | a.function; }
  static PciAddress FromKey(uint32_t key) {
    return PciAddress{uint8_t(key >> 8), uint8_t((key >> 3) & 0x1F), uint8_t(key & 7)};
  }
  static uint64_t AddressOf(PciAddress a, uint16_t reg) {
    return kPcieConfigBase + (uint64_t(a.bus) << 20) + (uint64_t(a.device) << 15) + (uint64_t(a.function) << 12) +
           reg;
  }

 private:
  void Place(PciAddress address, std::unique_ptr<PciFunction> function);
  std::map<uint32_t, std::unique_ptr<PciFunction>> functions_;
};

}  // namespace sim

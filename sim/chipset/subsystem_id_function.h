// A PCI function whose subsystem ID register (0x2C: [15:0] subsystem vendor ID, [31:16]
// subsystem ID) takes writes only while bit 0 of register 0x80 is set, as the 8086:0F34 function
// of this system-on-chip does. While the bit is clear the hardware drops such writes silently.
#pragma once

#include <cstdint>
#include <string>

#include "sim/chipset/pci_function.h"

namespace sim {

class SubsystemIdFunction : public PciFunction {
 public:
  static constexpr uint16_t kLockRegister = 0x80;
  static constexpr uint16_t kWriteEnable = 0x0001;  // [0]

  SubsystemIdFunction(std::string name, uint16_t vendor_id, uint16_t device_id, uint32_t class_code,
                      uint8_t revision = 0);

  void ConfigWrite(uint16_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(uint16_t offset, unsigned width) const override;

  uint32_t subsystem_ids() const { return static_cast<uint32_t>(Get(kPciSubsystemVendorId, 4)); }
  uint16_t lock_register() const { return static_cast<uint16_t>(Get(kLockRegister, 2)); }
  // Writes to the subsystem ID register that the hardware dropped because it was locked.
  uint64_t dropped_writes() const { return dropped_writes_; }

 private:
  uint64_t dropped_writes_ = 0;
};

}  // namespace sim

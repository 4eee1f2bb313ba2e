// Addresses nothing decodes on a machine that says so: a configuration window no host bridge
// claims, the flash window below the firmware image, a port no device answers. Each byte of a read
// returns the machine's answer for it (QEMU's unassigned memory reads 0, an I/O port nobody drives
// floats high), writes are dropped, and neither is a fault of the driver's: the board describes the
// machine as it is. The bus tries these ranges only where no device decodes the address, so a
// device that moves over one (an ACPI block following its base register) answers in its place.
#pragma once

#include <cstdint>
#include <string>

#include "sim/chipset/device.h"

namespace sim {

class Unassigned : public Device {
 public:
  explicit Unassigned(uint8_t answer) : answer_(answer) {}
  std::string_view Name() const override { return "nothing"; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t, unsigned, uint64_t) override {}
  void Reset() override {}
  bool NamesRegisters() const override { return false; }
  uint8_t answer() const { return answer_; }

 private:
  uint8_t answer_;
};

}  // namespace sim

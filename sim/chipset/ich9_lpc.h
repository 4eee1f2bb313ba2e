// The LPC bridge of Intel's ICH9 at 0:31.0, as QEMU's q35 machine answers it:
//
//   0x40  PMBASE    32  15:7 ACPI I/O base; bits 1:0 keep what was written (the datasheet
//                       hardwires bit 0 to 1, marking I/O space; QEMU does not)
//   0x44  ACPI_CNTL  8  7 ACPI_EN: the ACPI block decodes
//   0x54             32  nothing the driver's SPI base means: reads what the board sets (0 there)
//
// Unlike the Atom bridge, the decode enable is not in the base register, and the ACPI block (with
// the PM timer at base + 8) moves wherever the base register says, as soon as it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sim/chipset/lpc_bridge.h"

namespace sim {

class Ich9LpcBridge : public LpcBridge {
 public:
  static constexpr uint16_t kPmBase = 0x40;
  static constexpr uint32_t kPmBaseWritable = 0x0000FF83;
  static constexpr uint16_t kAcpiControl = 0x44;
  static constexpr uint8_t kAcpiEnable = 0x80;

  Ich9LpcBridge();

  void ConfigWrite(uint16_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  std::string RegisterName(uint16_t offset, unsigned width) const override;
  bool DecodesAcpiBlock(uint16_t base) const override;

  void SetAcpiControl(uint8_t value) { SetPowerOn(kAcpiControl, 1, value); }
  uint16_t AcpiBlockBase() const { return static_cast<uint16_t>(Get(kPmBase, 2) & 0xFF80); }
  // Called with the block's base whenever the base register changes (a write, a reset).
  void OnAcpiBlockMoved(std::function<void(uint16_t)> moved) { moved_ = std::move(moved); }

 private:
  void Moved() const {
    if (moved_) moved_(AcpiBlockBase());
  }
  std::function<void(uint16_t)> moved_;
};

}  // namespace sim

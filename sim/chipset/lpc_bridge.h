// The LPC bridge, PCI function 0:31.0: the base registers that the firmware before this driver
// programmed and that the driver only reads.
//
//   0x40  ABASE  16  15:7 ACPI I/O base, 1 decode enable
//   0x54  SBASE  32  31:9 SPI controller register base, 1 decode enable
//
// ABASE takes 16-bit writes (the PM timer follows it); moving the SPI window is not modelled, so a
// write to SBASE is a guest error.
#pragma once

#include <cstdint>
#include <string>

#include "sim/chipset/pci_function.h"

namespace sim {

class World;

class LpcBridge : public PciFunction {
 public:
  static constexpr PciAddress kAddress{0, 31, 0};
  static constexpr uint16_t kAcpiBase = 0x40;
  static constexpr uint16_t kAcpiBaseWritable = 0xFF82;
  static constexpr uint16_t kSpiBase = 0x54;
  static constexpr uint32_t kSpiBaseMask = 0xFFFFFE00;

  LpcBridge();

  void ConfigWrite(uint16_t offset, unsigned width, uint64_t value) override;
  std::string RegisterName(uint16_t offset, unsigned width) const override;
  // Whether the ACPI I/O block at `base` decodes now: ABASE's decode enable and base.
  virtual bool DecodesAcpiBlock(uint16_t base) const;

  // Board set-up: the values the registers hold at power-on.
  void SetAcpiBaseRegister(uint16_t value) { SetPowerOn(kAcpiBase, 2, value); }
  void SetSpiBaseRegister(uint32_t value) { SetPowerOn(kSpiBase, 4, value); }
  uint16_t AcpiBaseRegister() const { return static_cast<uint16_t>(Get(kAcpiBase, 2)); }
  uint32_t SpiBaseRegister() const { return static_cast<uint32_t>(Get(kSpiBase, 4)); }
  uint64_t SpiBase() const { return SpiBaseRegister() & kSpiBaseMask; }
};

// The world's LPC bridge, placed at 0:31.0 when it is not there yet.
LpcBridge &EnsureLpcBridge(World &world);

}  // namespace sim

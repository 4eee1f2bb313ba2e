#include "sim/chipset/ich9_lpc.h"

namespace sim {

// ICH9's LPC interface bridge, 8086:2918, an ISA bridge (class 06 01 00).
Ich9LpcBridge::Ich9LpcBridge() {
  SetPowerOn(kPciVendorId, 2, 0x8086);
  SetPowerOn(kPciDeviceId, 2, 0x2918);
  SetWritable(kPmBase, 4, kPmBaseWritable);
  SetWritable(kAcpiControl, 1, kAcpiEnable);
  // No SPI base here: the register reads what the board set and takes no writes.
  SetWritable(kSpiBase, 4, 0);
}

void Ich9LpcBridge::ConfigWrite(uint16_t offset, unsigned width, uint64_t value) {
  PciFunction::ConfigWrite(offset, width, value);
  if (offset < kPmBase + 4 && kPmBase < offset + width) Moved();
}

void Ich9LpcBridge::Reset() {
  PciFunction::Reset();
  Moved();
}

std::string Ich9LpcBridge::RegisterName(uint16_t offset, unsigned width) const {
  if (offset == kPmBase) return "PMBASE";
  if (offset == kAcpiControl) return "ACPI_CNTL";
  return PciFunction::RegisterName(offset, width);
}

bool Ich9LpcBridge::DecodesAcpiBlock(uint16_t base) const {
  return (Get(kAcpiControl, 1) & kAcpiEnable) != 0 && AcpiBlockBase() == (base & 0xFF80);
}

}  // namespace sim

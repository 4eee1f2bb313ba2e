#include "sim/chipset/lpc_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "sim/world.h"

namespace sim {

namespace {

// True when the two byte ranges share a byte, so partial writes are caught too: a one-byte write
// at 0x41 touches ABASE, a two-byte write at 0x42 does not.
bool Overlaps(uint16_t offset, unsigned width, uint16_t reg, unsigned reg_width) {
  return offset < reg + reg_width && reg < offset + width;
}

}  // namespace

// The system-on-chip's LPC bridge: an ISA bridge (class 06 01 00).
LpcBridge::LpcBridge() : PciFunction("lpc", 0x8086, 0x0F1C, 0x060100) {}

void LpcBridge::ConfigWrite(uint16_t offset, unsigned width, uint64_t value) {
  char text[112];
  if (Overlaps(offset, width, kSpiBase, 4)) {
    std::snprintf(text, sizeof text, "write%u of 0x%llX at +0x%02X: the SPI base belongs to the platform", 8 * width,
                  static_cast<unsigned long long>(value), offset);
    GuestError(text);
    return;
  }
  if (Overlaps(offset, width, kAcpiBase, 2)) {
    // ABASE takes whole-register writes: the base in 15:7 and the decode enable in bit 1; the
    // other bits are reserved and read 0.
    if (offset != kAcpiBase || width != 2) {
      std::snprintf(text, sizeof text, "write%u of 0x%llX at +0x%02X: ABASE is written as one 16-bit register",
                    8 * width, static_cast<unsigned long long>(value), offset);
      GuestError(text);
      return;
    }
    // Set bypasses the write mask of PciFunction, so the reserved bits are cleared here: 0x0403 is
    // stored as 0x0402.
    Set(kAcpiBase, 2, value & kAcpiBaseWritable);
    return;
  }
  PciFunction::ConfigWrite(offset, width, value);
}

bool LpcBridge::DecodesAcpiBlock(uint16_t base) const {
  uint16_t abase = AcpiBaseRegister();
  return (abase & 0x0002) != 0 && (abase & 0xFF80) == (base & 0xFF80);
}

std::string LpcBridge::RegisterName(uint16_t offset, unsigned width) const {
  if (offset == kAcpiBase) return "ABASE";
  if (offset == kSpiBase) return "SBASE";
  return PciFunction::RegisterName(offset, width);
}

LpcBridge &EnsureLpcBridge(World &world) {
  PciFunction *function = world.pcie().At(LpcBridge::kAddress);
  if (function == nullptr) return world.AddPciFunction<LpcBridge>(LpcBridge::kAddress);
  auto *bridge = dynamic_cast<LpcBridge *>(function);
  if (bridge == nullptr) {
    std::fprintf(stderr, "sim: 0:31.0 holds %s, not the LPC bridge\n", function->name().c_str());
    std::abort();
  }
  return *bridge;
}

}  // namespace sim

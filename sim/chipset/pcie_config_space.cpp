/*
 * Splits an offset in the configuration window into a PCI address and a register, and forwards the
 * access to the function placed there. The space owns its functions in a map keyed by address.
 * Reading an absent function gives all ones and writing to one does nothing, neither being a guest
 * error, so a driver can probe for functions.
 */
#include "sim/chipset/pcie_config_space.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

struct Decoded {
  PciAddress address;
  uint16_t reg;
};

// Bits 20 and up give the bus, 19:15 the device, 14:12 the function and 11:0 the register: 0xF8040
// is 0:31.0 register 0x40.
Decoded Decode(uint64_t offset) {
  return Decoded{PciAddress{uint8_t(offset >> 20), uint8_t((offset >> 15) & 0x1F), uint8_t((offset >> 12) & 7)},
                 uint16_t(offset & 0xFFF)};
}

// Valid for widths below 8, as a shift by 64 is undefined.
uint64_t AllOnes(unsigned width) { return (1ULL << (8 * width)) - 1; }

}  // namespace

void PcieConfigSpace::Place(PciAddress address, std::unique_ptr<PciFunction> function) {
  uint32_t key = Key(address);
  if (functions_.count(key) != 0) {
    std::fprintf(stderr, "sim: two functions at %s\n", address.ToString().c_str());
    std::abort();
  }
  // The function takes whatever host this space holds at this moment.
  function->Attach(host());
  functions_[key] = std::move(function);
}

PciFunction *PcieConfigSpace::At(PciAddress address) const {
  auto it = functions_.find(Key(address));
  return it == functions_.end() ? nullptr : it->second.get();
}

uint64_t PcieConfigSpace::Read(uint64_t offset, unsigned width) {
  Decoded d = Decode(offset);
  PciFunction *function = At(d.address);
  if (function == nullptr) return AllOnes(width);
  // Register 0x42 with width 4 leaves 2 and is refused. For widths 1, 2 and 4, alignment also
  // keeps the access inside the function's 4 KiB.
  if (d.reg % width != 0) {
    GuestError("misaligned read" + std::to_string(8 * width) + " of " + d.address.ToString() + " register " +
               std::to_string(d.reg));
    return AllOnes(width);
  }
  return function->ConfigRead(d.reg, width);
}

void PcieConfigSpace::Write(uint64_t offset, unsigned width, uint64_t value) {
  Decoded d = Decode(offset);
  PciFunction *function = At(d.address);
  if (function == nullptr) return;
  if (d.reg % width != 0) {
    GuestError("misaligned write" + std::to_string(8 * width) + " of " + d.address.ToString() + " register " +
               std::to_string(d.reg));
    return;
  }
  function->ConfigWrite(d.reg, width, value);
}

void PcieConfigSpace::Reset() {
  for (auto &[key, function] : functions_) function->Reset();
}

std::string PcieConfigSpace::RegisterName(uint64_t offset, unsigned width) const {
  Decoded d = Decode(offset);
  PciFunction *function = At(d.address);
  char text[24];
  // The offset is included even when the function has a name for the register, as in "0:31.0 lpc
  // +0x40 ABASE".
  std::snprintf(text, sizeof text, "+0x%02X", d.reg);
  std::string name = d.address.ToString() + " " + (function != nullptr ? function->name() : "absent") + " " + text;
  if (function != nullptr) {
    std::string reg = function->RegisterName(d.reg, width);
    if (!reg.empty()) name += " " + reg;
  }
  return name;
}

}  // namespace sim

// Numbers as users type them, on the command line and in board file keys: decimal, or hexadecimal
// after 0x. Nothing else is a number: no sign, no space, no suffix, and a value too large for its
// field is refused rather than cut down to it, so 4294967296 never becomes 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sim/chipset/pci_function.h"

namespace sim {

// `text` as a number from 0 to `max`, or none.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max = UINT64_MAX);

// "BUS:DEVICE.FUNCTION" in decimal: bus 0 to 255, device 0 to 31, function 0 to 7.
std::optional<PciAddress> ParsePciAddress(std::string_view text);

}  // namespace sim

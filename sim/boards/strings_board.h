// The timing and identity part of the built-in board, and the version data table it writes into
// the flash image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class World;

inline constexpr uint64_t kDefaultTscHz = 1'833'333'333;
inline constexpr uint16_t kDefaultAcpiBase = 0x400;
inline constexpr uint32_t kDefaultPmTimerCount = 0x00123456;

inline constexpr uint64_t kVersionTableAddress = 0xFFC42000;
inline constexpr size_t kVersionTableSize = 0x60;
inline constexpr size_t kVersionTableFirmwareVersion = 14;
inline constexpr size_t kVersionTableProduct = 39;
inline constexpr size_t kVersionTableCodeBaseVersion = 65;

struct VersionTableTexts {
  std::string firmware_version;
  std::string product;
  std::string code_base_version;
};

// The built-in board's identity.
inline const VersionTableTexts kDefaultVersionTexts{"TLV.1.04.0212", "Atom Reference Board", "5.011"};

// The table's bytes: header, then each text with its NUL at its offset.
std::vector<uint8_t> VersionTableBytes(const VersionTableTexts &texts);

}  // namespace sim

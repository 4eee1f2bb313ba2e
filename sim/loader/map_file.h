// The linker's map file of a PE image: its public and static symbols by name, for white-box access
// and for naming the function a crash lies in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/loader/hardware_trap.h"

namespace sim {

// The largest map file read; the driver's is tens of KiB.
inline constexpr uint64_t kMaxMapFileSize = 64ull << 20;

// Reads the symbols of `path`, sorted by RVA; false with the reason when it cannot (a file that is
// not a regular one or is larger than kMaxMapFileSize, or that names no load address or symbol).
bool ReadMapFile(const std::string &path, std::vector<ImageSymbol> *symbols, std::string *error);

}  // namespace sim

// The linker's map file of a PE image: its public and static symbols by name, for white-box access
// and for naming the function a crash lies in.
#pragma once

#include <string>
#include <vector>

#include "sim/loader/hardware_trap.h"

namespace sim {

// Reads the symbols of `path`, sorted by RVA; false with the reason when it cannot.
bool ReadMapFile(const std::string &path, std::vector<ImageSymbol> *symbols, std::string *error);

}  // namespace sim

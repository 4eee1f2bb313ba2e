#include "sim/loader/map_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace sim {

bool ReadMapFile(const std::string &path, std::vector<ImageSymbol> *symbols, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the map file " + path;
    return false;
  }
  symbols->clear();
  uint64_t preferred = 0;
  bool have_base = false;
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kBase = "Preferred load address is ";
    if (auto at = line.find(kBase); at != std::string::npos) {
      preferred = std::stoull(line.substr(at + kBase.size()), nullptr, 16);
      have_base = true;
      continue;
    }
    // " 0001:00000090       LoadLe24                   0000000140001090     base_guid_ascii.cpp.obj"
    std::istringstream fields(line);
    std::string section, name, address;
    if (!(fields >> section >> name >> address)) continue;
    if (section.size() != 13 || section[4] != ':' || address.size() != 16 ||
        address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    uint64_t value = std::stoull(address, nullptr, 16);
    if (!have_base || value < preferred) continue;
    symbols->push_back(ImageSymbol{name, uint32_t(value - preferred)});
  }
  if (!have_base || symbols->empty()) {
    *error = "the map file " + path + " names no load address or no symbols";
    return false;
  }
  std::stable_sort(symbols->begin(), symbols->end(),
                   [](const ImageSymbol &a, const ImageSymbol &b) { return a.rva < b.rva; });
  return true;
}

}  // namespace sim

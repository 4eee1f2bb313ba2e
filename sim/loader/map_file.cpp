/*
 * Turns a linker map's text into symbol names paired with image-relative addresses. The whole file
 * is read into memory and scanned line by line. The preferred load address has to appear before
 * the symbol lines, because each RVA is a symbol's absolute address less that base. Lines of
 * another shape are skipped, while an unreadable base, or a file that ends with no base or no
 * symbol, fails the read with a message in `error`.
 */
#include "sim/loader/map_file.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

#include "sim/input_file.h"

namespace sim {

namespace {

// A hex field of the map, or none: the map is input like any other, so nothing in it may throw.
std::optional<uint64_t> HexField(std::string_view text) {
  uint64_t value = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool ReadMapFile(const std::string &path, std::vector<ImageSymbol> *symbols, std::string *error) {
  // Read only as a regular file, and no larger than a map of the largest image could be.
  std::string why;
  std::vector<uint8_t> bytes;
  std::optional<InputFile> file = InputFile::Open(path, kMaxMapFileSize, "the 64 MiB a map file may have", why);
  if (!file || !file->ReadAll(bytes, why)) {
    *error = "the map file " + path + " " + why;
    return false;
  }
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  symbols->clear();
  uint64_t preferred = 0;
  bool have_base = false;
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kBase = "Preferred load address is ";
    if (auto at = line.find(kBase); at != std::string::npos) {
      std::string_view field = std::string_view(line).substr(at + kBase.size());
      while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) field.remove_suffix(1);
      std::optional<uint64_t> base = HexField(field);
      if (!base) {
        *error = "the map file " + path + " gives no readable load address";
        return false;
      }
      preferred = *base;
      have_base = true;
      continue;
    }
    // " 0001:00000090       LoadLe24                   0000000140001090     base_guid_ascii.cpp.obj"
    std::istringstream fields(line);
    std::string section, name, address;
    if (!(fields >> section >> name >> address)) continue;
    // "0001:00000090" is 13 characters with the colon at index 4; headings and prose fail this
    // test.
    if (section.size() != 13 || section[4] != ':' || address.size() != 16 ||
        address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    uint64_t value = HexField(address).value_or(0);
    // A symbol below the base would wrap in the subtraction, so it is dropped. With base
    // 0x140000000, address 0000000140001090 gives RVA 0x1090.
    if (!have_base || value < preferred) continue;
    symbols->push_back(ImageSymbol{name, uint32_t(value - preferred)});
  }
  if (!have_base || symbols->empty()) {
    *error = "the map file " + path + " names no load address or no symbols";
    return false;
  }
  // Stable, so names that share an address keep the order of the map.
  std::stable_sort(symbols->begin(), symbols->end(),
                   [](const ImageSymbol &a, const ImageSymbol &b) { return a.rva < b.rva; });
  return true;
}

}  // namespace sim

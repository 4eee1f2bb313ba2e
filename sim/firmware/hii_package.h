// Parsing and validation of HII package lists as NewPackageList receives them. String packages
// are decoded into their strings; any other package is kept as its bytes. A malformed list is
// refused with the offset and the reason.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/protocols/hii.h"

namespace sim {

struct HiiStringPackage {
  std::string language;             // RFC 4646, as the package names it
  uint16_t language_name = 0;       // ID of the string holding the language's own name
  uint32_t header_size = 0;
  uint32_t string_info_offset = 0;
  std::vector<uint8_t> bytes;       // the package as registered
  std::map<uint16_t, std::u16string> strings;
  // IDs 1..last_id are covered by the package's blocks (strings and skips).
  uint16_t last_id = 0;
};

struct HiiPackage {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
};

struct HiiPackageListContents {
  EFI_GUID guid{};
  uint32_t length = 0;
  std::vector<uint8_t> bytes;                // the whole list as registered
  std::vector<HiiPackage> packages;          // every package, the end package included
  std::vector<HiiStringPackage> string_packages;
};

struct HiiParseResult {
  std::optional<HiiPackageListContents> list;
  std::string error;  // when `list` is empty: what is wrong, and where
};

// `data` holds at least `available` bytes; the list must fit in them.
HiiParseResult ParseHiiPackageList(const uint8_t *data, size_t available);

// The strings of one string package's blocks, starting at `offset` into `package`.
bool ParseStringBlocks(const std::vector<uint8_t> &package, size_t offset, HiiStringPackage &out, std::string &error);

bool SameLanguage(const std::string &a, const std::string &b);

}  // namespace sim

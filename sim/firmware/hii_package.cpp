/*
 * Turns the raw bytes of a package list into decoded contents or an error that names an offset.
 * ParseHiiPackageList copies the list and walks its packages up to the end package, handing each
 * string package to ParseStringPackage, which checks the header and language name and then has
 * ParseStringBlocks decode the text. The helpers report failure by returning false with the error
 * text set, and the first failure ends the whole parse. Lengths and offsets from the input are
 * compared with the buffer before they are used to read from it, so the order of check and read
 * matters.
 */
#include "sim/firmware/hii_package.h"

#include <cstdio>
#include <cstring>

#include "sim/hex.h"

namespace sim {

namespace {

// String information block types this model decodes.
constexpr uint8_t kSibtEnd = 0x00;
constexpr uint8_t kSibtStringUcs2 = 0x14;
constexpr uint8_t kSibtStringsUcs2 = 0x16;
constexpr uint8_t kSibtDuplicate = 0x20;
constexpr uint8_t kSibtSkip2 = 0x21;
constexpr uint8_t kSibtSkip1 = 0x22;

constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
constexpr size_t kStringHeaderFixedSize = sizeof(EFI_HII_STRING_PACKAGE_HDR);

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. Reading byte by byte also lets the field sit at an unaligned offset.
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// One NUL-terminated UCS-2 string at `at`; false when it runs past `end`.
bool ReadUcs2(const std::vector<uint8_t> &bytes, size_t &at, size_t end, std::u16string &out) {
  // On success `at` is left just past the NUL, where the next string or block starts. An odd byte
  // left before `end` is not read and counts as a missing NUL.
  out.clear();
  while (at + 2 <= end) {
    char16_t c = static_cast<char16_t>(Le16(&bytes[at]));
    at += 2;
    if (c == 0) return true;
    out.push_back(c);
  }
  return false;
}

// The constant false lets a bool parser set the error and leave in one return statement.
bool Fail(std::string &error, size_t offset, std::string reason) {
  error = "at " + Hex(offset) + ": " + std::move(reason);
  return false;
}

bool ParseStringPackage(const std::vector<uint8_t> &package, HiiStringPackage &out, std::string &error) {
  const uint8_t *p = package.data();
  // The 2 extra bytes are the shortest language name accepted below: one character and its NUL.
  // This check also covers the fixed header fields read next.
  if (package.size() < kStringHeaderFixedSize + 2)
    return Fail(error, 0, "string package of " + std::to_string(package.size()) + " bytes is shorter than its header");
  out.header_size = Le32(p + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  out.string_info_offset = Le32(p + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  out.language_name = Le16(p + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName));
  if (out.header_size < kStringHeaderFixedSize + 2 || out.header_size > package.size())
    return Fail(error, offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), "HdrSize " + Hex(out.header_size) +
                                                                          " does not fit the header in the package");
  // The blocks must start after the header and leave at least one byte of the package for the end
  // block.
  if (out.string_info_offset < out.header_size || out.string_info_offset >= package.size())
    return Fail(error, offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset),
                "StringInfoOffset " + Hex(out.string_info_offset) + " lies outside the string information");
  const uint8_t *name = p + kStringHeaderFixedSize;
  // The search length cannot wrap below zero, because HdrSize was checked above to exceed the
  // fixed part by at least 2. Limiting it to HdrSize keeps the name from running into the string
  // blocks.
  const void *nul = std::memchr(name, 0, out.header_size - kStringHeaderFixedSize);
  if (nul == nullptr) return Fail(error, kStringHeaderFixedSize, "the language name has no NUL inside HdrSize");
  out.language.assign(reinterpret_cast<const char *>(name), static_cast<const uint8_t *>(nul) - name);
  if (out.language.empty()) return Fail(error, kStringHeaderFixedSize, "the language name is empty");
  if (!ParseStringBlocks(package, out.string_info_offset, out, error)) return false;
  // This has to follow the block parse, which fills the strings it looks in. An ID of 0 names no
  // string and is accepted; an ID that a skip block passed over has no text and is refused.
  if (out.language_name != 0 && out.strings.count(out.language_name) == 0)
    return Fail(error, offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName),
                "LanguageName names string " + std::to_string(out.language_name) + ", which the package lacks");
  out.bytes = package;
  return true;
}

}  // namespace

// Only ASCII letters are folded, so "en-US" equals "EN-us" whatever the locale of the host.
bool SameLanguage(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// IDs are not stored in the blocks but counted from 1 as the blocks are walked. For example, a
// single string, a skip of 3 and a duplicate of string 1 give ID 1 its text, pass over 2 to 4,
// give ID 5 the same text and end with last_id 5. On failure, strings decoded so far stay in `out`
// and last_id is not set.
bool ParseStringBlocks(const std::vector<uint8_t> &package, size_t offset, HiiStringPackage &out, std::string &error) {
  const size_t end = package.size();
  // Wider than an ID on purpose: after ID 0xFFFF is given out this holds 0x10000, which 16 bits
  // would wrap to 0.
  uint32_t next_id = 1;
  size_t at = offset;
  auto id_in_range = [&](uint32_t count) {
    if (next_id + count - 1 > 0xFFFF) return Fail(error, at, "string IDs run past 0xFFFF");
    return true;
  };
  for (;;) {
    if (at >= end) return Fail(error, at, "the string information has no SIBT_END block");
    const size_t block = at;
    const uint8_t type = package[at++];
    switch (type) {
      case kSibtEnd:
        if (at != end)
          return Fail(error, block, "SIBT_END is followed by " + std::to_string(end - at) + " bytes of the package");
        out.last_id = static_cast<uint16_t>(next_id - 1);
        return true;
      case kSibtStringUcs2: {
        std::u16string text;
        if (!id_in_range(1)) return false;
        if (!ReadUcs2(package, at, end, text)) return Fail(error, block, "SIBT_STRING_UCS2 text runs past the package");
        out.strings[static_cast<uint16_t>(next_id++)] = std::move(text);
        break;
      }
      case kSibtStringsUcs2: {
        if (at + 2 > end) return Fail(error, block, "SIBT_STRINGS_UCS2 count runs past the package");
        uint16_t count = Le16(&package[at]);
        at += 2;
        // The whole run is checked before any of it is stored, so the narrowing casts in the loop
        // cannot wrap onto an ID already in use. A count of 0 passes and defines nothing.
        if (!id_in_range(count)) return false;
        for (uint16_t i = 0; i < count; ++i) {
          std::u16string text;
          if (!ReadUcs2(package, at, end, text))
            return Fail(error, block, "SIBT_STRINGS_UCS2 text " + std::to_string(i) + " runs past the package");
          out.strings[static_cast<uint16_t>(next_id++)] = std::move(text);
        }
        break;
      }
      case kSibtDuplicate: {
        // The next ID takes the text of a string defined before it.
        if (at + 2 > end) return Fail(error, block, "SIBT_DUPLICATE string ID runs past the package");
        uint16_t original = Le16(&package[at]);
        at += 2;
        auto it = out.strings.find(original);
        if (it == out.strings.end())
          return Fail(error, block, "SIBT_DUPLICATE names string " + std::to_string(original) + ", not defined before it");
        if (!id_in_range(1)) return false;
        std::u16string text = it->second;
        out.strings[static_cast<uint16_t>(next_id++)] = std::move(text);
        break;
      }
      case kSibtSkip1:
      case kSibtSkip2: {
        size_t size = type == kSibtSkip1 ? 1 : 2;
        if (at + size > end) return Fail(error, block, "skip count runs past the package");
        uint16_t count = type == kSibtSkip1 ? package[at] : Le16(&package[at]);
        at += size;
        if (count == 0) return Fail(error, block, "a skip block of 0 IDs");
        if (!id_in_range(count)) return false;
        // Skipped IDs get no entry in the strings, so a later duplicate block that names one of
        // them is refused.
        next_id += count;
        break;
      }
      default:
        // The size of an undecoded block is unknown here, so the start of the next one cannot be
        // found and the walk has to stop.
        return Fail(error, block, "string block type " + Hex(type) + " is not supported by this database");
    }
  }
}

HiiParseResult ParseHiiPackageList(const uint8_t *data, size_t available) {
  HiiParseResult result;
  std::string &error = result.error;
  if (available < kListHeaderSize + kPackageHeaderSize) {
    Fail(error, 0, "a package list of " + std::to_string(available) + " bytes cannot hold its header and end package");
    return result;
  }
  HiiPackageListContents list;
  std::memcpy(&list.guid, data, sizeof list.guid);
  list.length = Le32(data + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength));
  if (list.length < kListHeaderSize + kPackageHeaderSize || list.length > available) {
    Fail(error, offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength),
         "PackageLength " + Hex(list.length) + " does not fit the " + std::to_string(available) + " bytes given");
    return result;
  }
  // From here on the packages are read from this copy, so the result does not depend on the
  // caller's memory afterwards.
  list.bytes.assign(data, data + list.length);

  size_t at = kListHeaderSize;
  bool ended = false;
  while (!ended) {
    if (at + kPackageHeaderSize > list.length) {
      Fail(error, at, "the list has no end package");
      return result;
    }
    // The low 24 bits are the package length, header included, and the top 8 its type: bytes 10 00
    // 00 04 read as 0x04000010, type 0x04 and length 0x10.
    uint32_t header = Le32(&list.bytes[at]);
    uint32_t length = header & 0x00FFFFFF;
    auto type = static_cast<uint8_t>(header >> 24);
    // The lower bound also guarantees progress, since a length of 0 would leave `at` where it is
    // and loop forever.
    if (length < kPackageHeaderSize || at + length > list.length) {
      Fail(error, at, "package of type " + Hex(type) + " claims " + Hex(length) + " bytes");
      return result;
    }
    HiiPackage package{type, std::vector<uint8_t>(list.bytes.begin() + at, list.bytes.begin() + at + length)};
    if (type == EFI_HII_PACKAGE_END) {
      if (length != kPackageHeaderSize) {
        Fail(error, at, "the end package is " + std::to_string(length) + " bytes, not 4");
        return result;
      }
      if (at + length != list.length) {
        Fail(error, at, "the end package is followed by " + std::to_string(list.length - at - length) + " bytes");
        return result;
      }
      ended = true;
    } else if (type == EFI_HII_PACKAGE_STRINGS) {
      HiiStringPackage strings;
      std::string why;
      // Offsets in `why` count from the start of the package, so the package's own offset in the
      // list is put in front.
      if (!ParseStringPackage(package.bytes, strings, why)) {
        error = "string package at " + Hex(at) + ", " + why;
        return result;
      }
      for (const auto &other : list.string_packages) {
        if (SameLanguage(other.language, strings.language)) {
          Fail(error, at, "a second string package for " + strings.language);
          return result;
        }
      }
      list.string_packages.push_back(std::move(strings));
    } else if (type == EFI_HII_PACKAGE_TYPE_ALL) {
      Fail(error, at, "package type 0x00 is not a package");
      return result;
    }
    // End packages and types that are not decoded land here too, with only their length checked.
    list.packages.push_back(std::move(package));
    at += length;
  }
  // The list is set only at this point, so a caller sees either a complete list or an error, not a
  // partial list.
  result.list = std::move(list);
  return result;
}

}  // namespace sim

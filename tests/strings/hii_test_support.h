// Helpers of the string tests: UCS-2 texts written as UTF-8 with the {W} and {N} glyph markers,
// and hand-built HII package lists for the database model.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/protocols/hii.h"

namespace strings_test {

// UTF-8 (BMP only) to UCS-2; "{W}" and "{N}" become U+FFF1 and U+FFF0.
inline std::u16string U16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    // substr clips at the end of the text, so a marker cut short, such as a trailing "{W", fails
    // the test and is copied as plain characters.
    if (utf8.substr(i, 3) == "{W}" || utf8.substr(i, 3) == "{N}") {
      out.push_back(utf8[i + 1] == 'W' ? u'\xFFF1' : u'\xFFF0');
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      // The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9. Continuation bytes are taken without a
      // check, so the text has to be well-formed UTF-8.
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
      i += 2;
    } else {
      // Any lead byte that is neither ASCII nor a two-byte lead is taken as a three-byte one: E2
      // 82 AC gives 0x2000 | 0x0080 | 0x002C = 0x20AC.
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F)));
      i += 3;
    }
  }
  return out;
}

// The reverse of U16 for ordinary characters. The glyph markers do not come back as "{W}" and
// "{N}" but as the three-byte forms of U+FFF1 and U+FFF0, so a text to compare has to pass through
// U16 first.
inline std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Little-endian, as HII data is laid out: 0x4027 goes in as 27 40. Bits above 15 are dropped,
// which lets Put32 hand over its two halves.
inline void Put16(std::vector<uint8_t> &bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
inline void Put32(std::vector<uint8_t> &bytes, uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}
// Built from single bytes, so p needs no alignment; the packages follow variable-length names and
// texts. The casts come before the shifts because p[3] << 24 could overflow a plain int.
inline uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// One string package: the header with its language name, then the blocks added, then SIBT_END.
class StringPackage {
 public:
  explicit StringPackage(std::string language, uint16_t language_name = 1)
      : language_(std::move(language)), language_name_(language_name) {}
  // String IDs are implied by position, counting from 1: a String block takes the next ID and
  // Skip2(n) passes over n of them. The calls therefore have to be chained in ID order.
  StringPackage &String(std::string_view utf8) {
    blocks_.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : U16(utf8)) Put16(blocks_, c);
    Put16(blocks_, 0);
    return *this;
  }
  StringPackage &Skip2(uint16_t count) {
    blocks_.push_back(EFI_HII_SIBT_SKIP2);
    Put16(blocks_, count);
    return *this;
  }
  // Appends the bytes as they stand, with no check that they form whole blocks.
  StringPackage &Raw(std::vector<uint8_t> bytes) {
    blocks_.insert(blocks_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  StringPackage &NoEnd() {
    end_ = false;
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes;
    uint32_t header_size = sizeof(EFI_HII_STRING_PACKAGE_HDR) + static_cast<uint32_t>(language_.size()) + 1;
    // Holds the place of the package header, whose length is known once the blocks are in.
    Put32(bytes, 0);
    Put32(bytes, header_size);
    Put32(bytes, header_size);
    for (int i = 0; i < 16; ++i) Put16(bytes, 0);
    Put16(bytes, language_name_);
    bytes.insert(bytes.end(), language_.begin(), language_.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), blocks_.begin(), blocks_.end());
    if (end_) bytes.push_back(EFI_HII_SIBT_END);
    // The header word has the package length in its low 24 bits and the type in the top byte, so a
    // package has to stay below 16 MiB. With NoEnd the length is one byte less.
    uint32_t header = static_cast<uint32_t>(bytes.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(header >> (8 * i));
    return bytes;
  }

 private:
  std::string language_;
  uint16_t language_name_;
  std::vector<uint8_t> blocks_;
  bool end_ = true;
};

inline const std::vector<uint8_t> kEndPackage = {0x04, 0x00, 0x00, EFI_HII_PACKAGE_END};

// Header, the packages, the end package; PackageLength is the whole.
inline std::vector<uint8_t> PackageList(const EFI_GUID &guid, const std::vector<std::vector<uint8_t>> &packages,
                                        bool end = true) {
  std::vector<uint8_t> bytes(sizeof(EFI_GUID));
  std::memcpy(bytes.data(), &guid, sizeof guid);
  Put32(bytes, 0);
  for (const auto &package : packages) bytes.insert(bytes.end(), package.begin(), package.end());
  if (end) bytes.insert(bytes.end(), kEndPackage.begin(), kEndPackage.end());
  uint32_t length = static_cast<uint32_t>(bytes.size());
  // The length sits right behind the 16-byte GUID. One package of 60 bytes gives 20 + 60 + 4 = 84,
  // or 80 without the end package.
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes;
}

}  // namespace strings_test

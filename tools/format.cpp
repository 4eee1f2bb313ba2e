/*
 * Turns raw values into text for people, keeping nothing between calls. Grouped supplies the
 * commas for Us, Hz and byte counts, StatusName falls back on Hex, and VisibleWidth lets
 * TextTable::Print line up cells that Style has coloured. Print walks the rows twice, first to
 * find the column widths and then to write the lines.
 */
#include "tools/format.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/hex.h"

namespace tool {

std::string Hex(uint64_t value, int digits) { return sim::Hex(value, digits); }

std::string HexBytes(const uint8_t *bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
    text += (i != 0 ? " " : "") + std::string(byte);
  }
  return text;
}

std::string StatusName(EFI_STATUS status) {
  static const char *kNames[] = {"EFI_SUCCESS", "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
                                 "EFI_BAD_BUFFER_SIZE", "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR",
                                 "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",
                                 "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
                                 "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT",
                                 "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR",
                                 "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION"};
  if (status == 0) return kNames[0];
  // With the error bit cleared, the rest is the index into kNames, so the table's order must
  // follow the status numbers: error code 14 gives EFI_NOT_FOUND. A non-zero status without the
  // error bit, or a code of 26 and above, is shown in hex.
  uint64_t code = status & ~EFI_ERROR_BIT;
  if (EFI_ERROR(status) && code < sizeof kNames / sizeof kNames[0]) return kNames[code];
  return Hex(status, 16);
}

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in "1002", index 1 has three
    // left, giving "1,002". Index 0 is skipped so that "100" gets no leading comma.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Us(uint64_t ns) {
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03llu", static_cast<unsigned long long>(ns % 1000));
  return Grouped(ns / 1000) + fraction + " µs";
}

// The decimals are cut off, not rounded: 1,002,999 ns gives "1.002 ms".
std::string Duration(uint64_t ns) {
  char text[48];
  if (ns < 1000) {
    std::snprintf(text, sizeof text, "%llu ns", static_cast<unsigned long long>(ns));
  } else if (ns < 1'000'000) {
    std::snprintf(text, sizeof text, "%llu.%03llu µs", static_cast<unsigned long long>(ns / 1000),
                  static_cast<unsigned long long>(ns % 1000));
  } else {
    std::snprintf(text, sizeof text, "%llu.%03llu ms", static_cast<unsigned long long>(ns / 1'000'000),
                  static_cast<unsigned long long>(ns / 1000 % 1000));
  }
  return text;
}

std::string Hz(uint64_t hz) { return Grouped(hz) + " Hz"; }

// A larger unit is used only when it divides exactly, so no figure is rounded: 8388608 is "8 MiB"
// but 1536 is "1,536 B". Zero divides by everything, hence the tests that send it to "0 B".
std::string Size(uint64_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return Grouped(bytes) + " B";
}

std::string Utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Style::operator()(Colour colour, const std::string &text) const {
  if (!colour_ || colour == kPlain) return text;
  // Indexed by Colour, so the entries must stay in the order of the enum.
  static const char *kCodes[] = {"", "\033[1;36m", "\033[32m", "\033[1;31m", "\033[33m", "\033[2m"};
  return kCodes[colour] + text + "\033[0m";
}

bool StdoutWantsColour() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char *no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_colour != nullptr && *no_colour != '\0') return false;
  const char *term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

size_t VisibleWidth(const std::string &text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Skips to the 'm' that ends a colour sequence, and the loop's own increment then steps over
    // it. A sequence without an 'm' swallows the rest of the text.
    if (c == 0x1B) {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    if ((c & 0xC0) != 0x80) ++width;  // not a UTF-8 continuation byte
  }
  return width;
}

void TextTable::Print(std::ostream &out) const {
  std::vector<size_t> widths;
  for (const auto &row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], VisibleWidth(row[i]));
  }
  for (const auto &row : rows_) {
    std::string line = indent_;
    for (size_t i = 0; i < row.size(); ++i) {
      bool last = i + 1 == row.size();
      // Cannot go below zero, because widths[i] is the largest visible width found in this column.
      size_t pad = widths[i] - VisibleWidth(row[i]);
      bool right = std::find(right_.begin(), right_.end(), i) != right_.end();
      if (right) line += std::string(pad, ' ');
      line += row[i];
      // A left-aligned last cell needs no filler, while a right-aligned one is padded in front
      // even when it is last.
      if (!right && !last) line += std::string(pad, ' ');
      if (!last) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

}  // namespace tool

// How tolvane-sim writes figures for people: hex the way firmware engineers write it, a unit on
// every figure, status codes by their UEFI names, aligned tables, and colour only on a terminal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/uefi/base_types.h"

namespace tool {

std::string Hex(uint64_t value, int digits = 0);  // 0x prefix, upper-case digits, zero-padded to `digits`
std::string HexBytes(const uint8_t *bytes, size_t count);  // "EF 40 17"
std::string StatusName(EFI_STATUS status);  // "EFI_SUCCESS", "EFI_NOT_FOUND", or the hex code
std::string Us(uint64_t ns);                // "1,002.345 µs"
std::string Duration(uint64_t ns);          // the unit that suits: "850 ns", "1.002 ms", "12.5 µs"
std::string Hz(uint64_t hz);                // "1,833,333,333 Hz"
std::string Size(uint64_t bytes);           // "8 MiB", "4 KiB", "236 B"
std::string Grouped(uint64_t value);        // "1,833,333,333"
std::string Utf8(const std::u16string &text);

// Colour and emphasis, written only when the output is a terminal.
class Style {
 public:
  enum Colour { kPlain, kHeading, kGood, kBad, kWarn, kDim };
  explicit Style(bool colour) : colour_(colour) {}
  bool colour() const { return colour_; }
  std::string operator()(Colour colour, const std::string &text) const;
  std::string Status(EFI_STATUS status) const { return (*this)(status == 0 ? kGood : kBad, StatusName(status)); }

 private:
  bool colour_;
};

// Whether standard output is a terminal that takes colour (NO_COLOR unset, TERM not "dumb").
bool StdoutWantsColour();

// Rows of cells printed with aligned columns; the widths ignore colour codes. The last column is
// never padded.
class TextTable {
 public:
  explicit TextTable(std::string indent = "  ") : indent_(std::move(indent)) {}
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  // Columns aligned to the right (numbers with units).
  void AlignRight(size_t column) { right_.push_back(column); }
  void Print(std::ostream &out) const;
  bool empty() const { return rows_.empty(); }

 private:
  std::string indent_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<size_t> right_;
};

// Visible width: code points, without escape sequences.
size_t VisibleWidth(const std::string &text);

}  // namespace tool

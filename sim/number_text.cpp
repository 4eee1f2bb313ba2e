/*
 * Parses user-typed numbers strictly: the whole text has to be consumed and the value has to fit
 * its limit, otherwise there is no result. ParsePciAddress splits its text at the separators and
 * sends each part through ParseUnsigned.
 */
#include "sim/number_text.h"

#include <charconv>

namespace sim {

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  int base = 10;
  // A bare "0x" stays decimal, stops at the x and is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  // from_chars takes no sign, space or prefix for an unsigned type, and reports overflow.
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<PciAddress> ParsePciAddress(std::string_view text) {
  // The dot is searched for from the colon on, so "0.1:2" has none.
  size_t colon = text.find(':'), dot = text.find('.', colon == std::string_view::npos ? 0 : colon);
  if (colon == std::string_view::npos || dot == std::string_view::npos) return std::nullopt;
  auto decimal = [](std::string_view part, uint64_t max) -> std::optional<uint64_t> {
    // ParseUnsigned would take hexadecimal, so "0x1f:0.0" is refused here.
    if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) return std::nullopt;
    return ParseUnsigned(part, max);
  };
  auto bus = decimal(text.substr(0, colon), 255);
  auto device = decimal(text.substr(colon + 1, dot - colon - 1), 31);
  auto function = decimal(text.substr(dot + 1), 7);
  if (!bus || !device || !function) return std::nullopt;
  return PciAddress{uint8_t(*bus), uint8_t(*device), uint8_t(*function)};
}

}  // namespace sim

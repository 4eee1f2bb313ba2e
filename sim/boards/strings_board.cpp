// The version data table a board writes into its flash image.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/boards/strings_board.h"

namespace sim {

std::vector<uint8_t> VersionTableBytes(const VersionTableTexts &texts) {
  std::vector<uint8_t> table(kVersionTableSize, 0);
  // The header the driver does not read: a signature and the table's layout revision.
  const char signature[] = "$VDT";
  for (size_t i = 0; i < 4; ++i) table[i] = static_cast<uint8_t>(signature[i]);
  table[4] = 1;
  auto place = [&](size_t offset, const std::string &text) {
    if (offset + text.size() + 1 > table.size()) table.resize(offset + text.size() + 1, 0);
    for (size_t i = 0; i < text.size(); ++i) table[offset + i] = static_cast<uint8_t>(text[i]);
    table[offset + text.size()] = 0;
  };
  place(kVersionTableFirmwareVersion, texts.firmware_version);
  place(kVersionTableProduct, texts.product);
  place(kVersionTableCodeBaseVersion, texts.code_base_version);
  return table;
}

}  // namespace sim

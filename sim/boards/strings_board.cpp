// The timing and identity part of the built-in board: the ACPI power-management timer of the ACPI
// block at 0x400, the time-stamp counter at the processor's nominal frequency, the HII database
// with its two protocols, and the version data table in the flash image.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/boards/default_board.h"
#include "sim/boards/strings_board.h"
#include "sim/chipset/acpi_pm_timer.h"
#include "sim/chipset/flash_window.h"
#include "sim/firmware/hii_database.h"
#include "sim/world.h"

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

void AddDefaultStrings(World &world, const BoardOptions &options) {
  world.set_tsc_hz(kDefaultTscHz);

  auto &timer = world.AddDevice<AcpiPmTimer>(world.pcie(), kDefaultAcpiBase, kDefaultPmTimerCount);
  timer.Map(world.bus());

  auto &hii = world.AddComponent<HiiDatabase>(world);
  if (options.hii == Arrival::kAtLoad) hii.Install();

  std::vector<uint8_t> table = VersionTableBytes(kDefaultVersionTexts);
  EnsureFlashWindow(world).WriteImage(kVersionTableAddress, table.data(), table.size());
}

}  // namespace sim

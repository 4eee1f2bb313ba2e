// The flash part of a board: the LPC bridge's SPI base, the SPI controller and the part on its chip
// select with its flash descriptor, the flash window and the LPC or firmware hub parts on it. The
// catalogues hold the parts the driver's table names, with the IDs their datasheets give.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/boards/default_board.h"
#include "sim/chipset/flash_window.h"
#include "sim/chipset/lpc_bridge.h"
#include "sim/chipset/spi_controller.h"
#include "sim/chipset/spi_flash.h"
#include "sim/world.h"

namespace sim {

inline constexpr uint32_t kDefaultSpiBaseRegister = 0xFED01002;  // base 0xFED01000, decode enabled
inline constexpr uint8_t kDefaultSpiMode = 0x0D;
inline constexpr uint16_t kDefaultAcpiBaseRegister = 0x0402;  // ACPI I/O at 0x400, decode enabled

struct FlashBoardOptions {
  // SBASE as the firmware before the driver left it; 0: the controller's window was never opened
  // and the controller decodes nowhere.
  uint32_t spi_base_register = kDefaultSpiBaseRegister;
  std::optional<SpiFlashConfig> spi_part;  // none: nothing on the chip select
  // Density codes of a valid flash descriptor written to the SPI part; none: no descriptor.
  std::optional<uint8_t> descriptor_density0 = 4;
  std::optional<uint8_t> descriptor_density1;
  std::vector<LpcFlashConfig> window_parts;
  uint8_t spi_mode = kDefaultSpiMode;
  bool never_completes = false;  // a controller that never finishes a cycle
};

// The devices of the flash part, found with world.Find<FlashBoard>().
class FlashBoard : public Component {
 public:
  FlashBoard(LpcBridge &lpc, SpiController &spi, FlashWindow &window) : lpc_(lpc), spi_(spi), window_(window) {}
  LpcBridge &lpc() { return lpc_; }
  SpiController &spi() { return spi_; }
  FlashWindow &window() { return window_; }
  // Where the controller decodes now; 0 when nowhere.
  uint64_t spi_base() const { return spi_base_; }
  void set_spi_base(uint64_t base) { spi_base_ = base; }

 private:
  LpcBridge &lpc_;
  SpiController &spi_;
  FlashWindow &window_;
  uint64_t spi_base_ = 0;
};

// Builds the flash part of the board, or rebuilds it with new options (before the driver loads).
FlashBoard &ConfigureFlash(World &world, const FlashBoardOptions &options);

// Parts by the device name their datasheet gives; aborts on a name it does not hold.
const SpiFlashConfig &SpiPart(std::string_view name);
const LpcFlashConfig &WindowPart(std::string_view name);
const std::vector<SpiFlashConfig> &SpiPartCatalogue();
const std::vector<LpcFlashConfig> &WindowPartCatalogue();

}  // namespace sim

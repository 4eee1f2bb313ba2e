#include "sim/boards/flash_board.h"

#include <cstdio>
#include <cstdlib>

#include "sim/loader/hardware_trap.h"

namespace sim {

namespace {

// The JEDEC and legacy IDs have the same type, so swapping them still compiles; JEDEC comes first.
// Catalogue parts have no stuck bus value.
SpiFlashConfig Spi(const char *vendor, const char *name, std::vector<uint8_t> jedec, std::vector<uint8_t> legacy,
                   uint32_t size) {
  return SpiFlashConfig{vendor, name, std::move(jedec), std::move(legacy), size, std::nullopt};
}

constexpr uint64_t k1M = 0x100000, k512K = 0x80000;
constexpr uint64_t kUnlock1 = 0xFFF05555, kUnlock2 = 0xFFF02AAA;
constexpr uint64_t kRegisterSpaceId = 0xFFBC0000;  // the parts' ID registers below the boot block
constexpr uint64_t kTopBlockId = 0xFFFF0000;

// Places the part so that it ends at 4 GiB: 1 MiB starts at 0xFFF00000 and 512 KiB at 0xFFF80000.
// The subtraction needs 64 bits.
LpcFlashConfig Jedec(const char *vendor, const char *name, uint8_t manufacturer, uint8_t device, uint64_t size,
                     uint64_t id_address) {
  return LpcFlashConfig{vendor, name, LpcFlashProtocol::kJedec, manufacturer, device, 0x100000000 - size, size,
                        id_address, kUnlock1, kUnlock2};
}

// A CFI part with the Intel command set filling the top `size` bytes below 4 GiB; its identifier
// codes answer at offsets 0 and 1 of any block.
LpcFlashConfig Cfi(const char *vendor, const char *name, uint8_t manufacturer, uint8_t device, uint64_t size) {
  return LpcFlashConfig{vendor, name, LpcFlashProtocol::kCfiIntel, manufacturer, device, 0x100000000 - size, size,
                        0x100000000 - size, 0, 0};
}

// Placed like a Jedec part, but with its ID in the top block and no unlock addresses.
LpcFlashConfig Hub(const char *vendor, const char *name, uint8_t manufacturer, uint8_t device, uint64_t size) {
  return LpcFlashConfig{vendor, name, LpcFlashProtocol::kFirmwareHub, manufacturer, device, 0x100000000 - size, size,
                        kTopBlockId, 0, 0};
}

}  // namespace

const std::vector<SpiFlashConfig> &SpiPartCatalogue() {
  // Built on the first call and kept until the program ends, so the references SpiPart returns
  // stay valid.
  static const std::vector<SpiFlashConfig> parts = {
      Spi("Giga", "GD23LQ64", {0xC8, 0x60, 0x17}, {0xC8, 0x16}, 0x800000),
      // The older SST parts answer only the legacy read-ID opcodes, not 0x9F.
      Spi("SST", "25LF040", {}, {0xBF, 0x40}, 0x80000),
      Spi("SST", "25LF040A", {}, {0xBF, 0x44}, 0x80000),
      Spi("SST", "25LF080A", {}, {0xBF, 0x80}, 0x100000),
      Spi("SST", "25VF080B", {0xBF, 0x25, 0x8E}, {0xBF, 0x8E}, 0x100000),
      // Its JEDEC ID (BF 25 41) differs from its legacy one (BF 41).
      Spi("SST", "25VF016B", {0xBF, 0x25, 0x41}, {0xBF, 0x41}, 0x200000),
      Spi("Atmel", "25DF041", {0x1F, 0x44, 0x01, 0x00}, {}, 0x80000),
      Spi("Atmel", "25DF081A", {0x1F, 0x45, 0x01, 0x00}, {}, 0x100000),
      Spi("Atmel", "26DF161", {0x1F, 0x46, 0x00, 0x00}, {}, 0x200000),
      Spi("Atmel", "26DF321", {0x1F, 0x47, 0x00, 0x00}, {}, 0x400000),
      Spi("Winbond", "W25Q64BV", {0xEF, 0x40, 0x17}, {0xEF, 0x16}, 0x800000),
      Spi("Winbond", "W25Q64BDW", {0xEF, 0x60, 0x17}, {0xEF, 0x16}, 0x800000),
      Spi("Atmel", "25DF641", {0x1F, 0x48, 0x00, 0x00}, {}, 0x800000),
      Spi("Mxic", "25L8005", {0xC2, 0x20, 0x14}, {0xC2, 0x13}, 0x100000),
      Spi("Mxic", "25L1605A", {0xC2, 0x20, 0x15}, {0xC2, 0x14}, 0x200000),
      Spi("Mxic", "MX25U3235F", {0xC2, 0x25, 0x36}, {0xC2, 0x36}, 0x400000),
      Spi("Mxic", "MX25U6435F", {0xC2, 0x25, 0x37}, {0xC2, 0x37}, 0x800000),
      Spi("ST", "M25PE80", {0x20, 0x80, 0x14}, {}, 0x100000),
      Spi("PMC", "25LV040", {0x9D, 0x7E, 0x7F}, {0x9D, 0x7E}, 0x80000),
      Spi("cFeon/EON", "EN25S32", {0x1C, 0x38, 0x16}, {0x1C, 0x15}, 0x400000),
      Spi("cFeon/EON", "EN25S64", {0x1C, 0x38, 0x17}, {0x1C, 0x16}, 0x800000),
      // A part no record of the table knows.
      Spi("Micron", "N25Q128A", {0x20, 0xBA, 0x18}, {}, 0x1000000),
  };
  return parts;
}

const std::vector<LpcFlashConfig> &WindowPartCatalogue() {
  static const std::vector<LpcFlashConfig> parts = {
      Jedec("SST", "49LF008A", 0xBF, 0x5A, k1M, kRegisterSpaceId),
      Jedec("SST", "39VF080", 0xBF, 0xD8, k1M, kTopBlockId),
      Hub("INTEL", "82802AC", 0x89, 0xAC, k1M),
      Jedec("SST", "49LF004A", 0xBF, 0x60, k512K, kRegisterSpaceId),
      Jedec("PMC", "49FL004T", 0x9D, 0x6E, k512K, kRegisterSpaceId),
      Jedec("WIN", "39V040FPA", 0xDA, 0x34, k512K, kRegisterSpaceId),
      Hub("ST", "50FLW040A", 0x20, 0x08, k512K),
      // QEMU's q35 system flash: a 16-bit identifier read at a block's start gave 0x0000 there (the
      // device byte alone was not read). A board places one per image (base, size).
      Cfi("QEMU", "cfi.pflash01", 0x00, 0x00, 0x400000),
  };
  return parts;
}

// The match is exact, including case. An unknown name ends the process, so names from user input
// must be checked before the call.
const SpiFlashConfig &SpiPart(std::string_view name) {
  for (const SpiFlashConfig &part : SpiPartCatalogue())
    if (part.name == name) return part;
  // The precision is passed because a string_view need not end in a null character.
  std::fprintf(stderr, "sim: no SPI part %.*s\n", int(name.size()), name.data());
  std::abort();
}

const LpcFlashConfig &WindowPart(std::string_view name) {
  for (const LpcFlashConfig &part : WindowPartCatalogue())
    if (part.name == name) return part;
  std::fprintf(stderr, "sim: no flash window part %.*s\n", int(name.size()), name.data());
  std::abort();
}

FlashBoard &ConfigureFlash(World &world, const FlashBoardOptions &options) {
  FlashBoard *board = world.Find<FlashBoard>();
  if (board == nullptr) {
    LpcBridge &lpc = EnsureLpcBridge(world);
    FlashWindow &window = EnsureFlashWindow(world);
    SpiController &spi = world.AddDevice<SpiController>();
    board = &world.AddComponent<FlashBoard>(lpc, spi, window);
  }

  board->lpc().SetSpiBaseRegister(options.spi_base_register);
  world.bus().Unmap(board->spi());
  board->set_spi_base(0);
  bool decoded = (options.spi_base_register & 0x2) != 0;
  uint64_t base = options.spi_base_register & LpcBridge::kSpiBaseMask;
  if (decoded && base != 0) {
    world.bus().MapMemory(base, kSpiWindowSize, board->spi());
    HardwareTrap::KeepFree(base, kSpiWindowSize);
    board->set_spi_base(base);
  }

  SpiController &spi = board->spi();
  if (options.spi_part) {
    SpiFlash &part = spi.AttachFlash(*options.spi_part);
    if (options.descriptor_density0) WriteFlashDescriptor(part, *options.descriptor_density0, options.descriptor_density1);
  } else {
    spi.DetachFlash();
  }
  spi.set_mode_power_on(options.spi_mode);
  spi.set_never_completes(options.never_completes);
  spi.Reset();

  board->window().RemoveParts();
  for (const LpcFlashConfig &part : options.window_parts) board->window().AddPart(part);
  return *board;
}

}  // namespace sim

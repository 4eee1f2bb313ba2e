// Boot report: the SPI controller as identification left it, decoded the way a flash tool shows a
// controller (opcode menu with each slot's type, prefixes, component capabilities, mode), the
// flash descriptor it fetched, and the cycles the driver ran on it.
#include <cstdio>
#include <string>
#include <vector>

#include "sim/boards/flash_board.h"
#include "tools/report.h"

namespace {

std::string HexText(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string ByteText(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

const char *SlotType(uint8_t type) {
  switch (type & 3) {
    case 0: return "read, no address";
    case 1: return "write, no address";
    case 2: return "read, address";
    default: return "write, address";
  }
}

std::string Capabilities(uint32_t caps) {
  static const char *kErase[] = {"256 B", "4 KiB", "reserved", "64 KiB"};
  std::string text = HexText(caps, 8) + ": erase " + ByteText(uint8_t(caps >> 8)) + " on " + kErase[caps & 3] +
                     " blocks";
  if (caps & 0x04) text += ", 64-byte writes";
  if (caps & 0x08) text += ", status write before programming";
  if (caps & 0x10) text += ", write-enable prefix";
  return text;
}

std::string Density(uint32_t code) {
  if (code > 5) return "invalid (" + std::to_string(code) + ")";
  return code == 0 ? "512 KiB" : std::to_string(1u << (code - 1)) + " MiB";
}

void ReportSpiController(std::ostream &out, tool::Session &session) {
  sim::FlashBoard *board = session.world.Find<sim::FlashBoard>();
  if (board == nullptr) {
    out << "  the board has no flash part\n";
    return;
  }
  uint32_t sbase = board->lpc().SpiBaseRegister();
  if (board->spi_base() == 0) {
    out << "  SBASE (0:31.0 +0x54) reads " << HexText(sbase, 8) << ": no SPI controller window, nothing programmed\n";
    return;
  }
  sim::SpiController &spi = board->spi();
  const sim::SpiRegisters &r = spi.registers();
  out << "  controller at " << HexText(board->spi_base(), 8) << " (SBASE " << HexText(sbase, 8) << ")\n";
  out << "  opcode menu:\n";
  for (unsigned slot = 0; slot < 8; ++slot)
    out << "    slot " << slot << ": " << ByteText(r.MenuOpcode(slot)) << "  " << SlotType(r.SlotType(slot)) << "\n";
  out << "  OPTYPE " << HexText(r.optype, 4) << ", prefixes " << ByteText(r.Prefix(0)) << " " << ByteText(r.Prefix(1))
      << "\n";
  out << "  LVSCC " << Capabilities(r.lvscc) << "\n";
  out << "  UVSCC " << Capabilities(r.uvscc) << "\n";
  out << "  mode " << HexText(r.mode, 2) << " (field 3:2 = " << ((r.mode >> 2) & 3) << ")\n";

  if (sim::SpiFlash *part = spi.flash(); part != nullptr && spi.descriptor_valid()) {
    uint32_t map0 = part->ContentWord(0x14);
    uint32_t components = ((map0 >> 8) & 3) + 1;
    uint32_t comp = part->ContentWord((map0 & 0xFF) << 4);
    out << "  flash descriptor: valid, " << components << " component" << (components > 1 ? "s" : "") << ", "
        << Density(comp & 7);
    if (components > 1) out << " + " << Density((comp >> 3) & 7);
    out << "\n";
  } else {
    out << "  flash descriptor: " << (part == nullptr ? "no part on the chip select" : "none") << "\n";
  }

  const std::vector<sim::SpiCycle> &cycles = spi.cycles();
  unsigned failed = 0, unfinished = 0;
  for (const sim::SpiCycle &cycle : cycles) {
    if (!cycle.completed) ++unfinished;
    else if (cycle.error) ++failed;
  }
  out << "  cycles: " << cycles.size() << " (" << failed << " failed, " << unfinished << " never finished)\n";
  if (!cycles.empty()) {
    const sim::SpiCycle &last = cycles.back();
    out << "    last: opcode " << ByteText(last.opcode) << ", " << last.data_bytes << " bytes";
    if (!last.data.empty()) {
      out << " ->";
      for (uint8_t byte : last.data) out << " " << ByteText(byte);
    }
    out << (last.completed ? "" : " (in progress)") << "\n";
  }
}

const tool::SectionRegistrar kSpiController(15, "SPI controller", &ReportSpiController);

}  // namespace

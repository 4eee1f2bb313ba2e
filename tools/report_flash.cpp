// Boot report: the SPI controller as identification left it, decoded the way a flash tool shows a
// controller (opcode menu with each slot's type, prefixes, component capabilities, mode), the
// flash descriptor it fetched, and the cycles the driver ran on it.
#include <string>
#include <vector>

#include "sim/boards/flash_board.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"

namespace tool {

namespace {

using nlohmann::json;

std::string ByteText(uint8_t value) { return HexBytes(&value, 1); }

// Bit 0 tells a write from a read and bit 1 says whether an address is sent, so type 2 is a read
// with an address. Higher bits are ignored.
const char *SlotType(uint8_t type) {
  switch (type & 3) {
    case 0: return "read, no address";
    case 1: return "write, no address";
    case 2: return "read, address";
    default: return "write, address";
  }
}

// Decodes one component's capability register: bits 1:0 choose the erase block, bits 2 to 4 are
// flags and bits 15:8 hold the erase opcode. 0x00002015 gives opcode 20, 4 KiB blocks, 64-byte
// writes and the write-enable prefix, but no status write.
json Capabilities(uint32_t caps) {
  static const char *kErase[] = {"256 B", "4 KiB", "reserved", "64 KiB"};
  return {{"value", Hex(caps, 8)},
          {"erase_opcode", ByteText(uint8_t(caps >> 8))},
          {"erase_block", kErase[caps & 3]},
          {"write_64_bytes", (caps & 0x04) != 0},
          {"status_write", (caps & 0x08) != 0},
          {"write_enable_prefix", (caps & 0x10) != 0}};
}

// Works from the collected JSON, not from the register. The value 0x00002015 reads "0x00002015:
// erase 20 on 4 KiB blocks, 64-byte writes, write-enable prefix".
std::string CapabilitiesText(const json &caps) {
  std::string text = caps["value"].get<std::string>() + ": erase " + caps["erase_opcode"].get<std::string>() + " on " +
                     caps["erase_block"].get<std::string>() + " blocks";
  if (caps["write_64_bytes"].get<bool>()) text += ", 64-byte writes";
  if (caps["status_write"].get<bool>()) text += ", status write before programming";
  if (caps["write_enable_prefix"].get<bool>()) text += ", write-enable prefix";
  return text;
}

// Each step doubles the size, starting from 512 KiB at code 0: code 3 is 1 << 2, or 4 MiB, and
// code 5 is 16 MiB. The callers pass three bits, so 6 and 7 are the codes reported as invalid.
std::string Density(uint32_t code) {
  if (code > 5) return "invalid (" + std::to_string(code) + ")";
  return code == 0 ? "512 KiB" : std::to_string(1u << (code - 1)) + " MiB";
}

json CollectSpiControllerFacts(Session &session);

// The collector below returns early on some boards; this wrapper fills in the keys it did not
// reach as null. A fact added after one of those returns needs its key in this list too.
json CollectSpiController(Session &session) {
  return Keyed(CollectSpiControllerFacts(session), {"sbase", "base", "opcode_menu", "optype", "prefixes", "lvscc",
                                                    "uvscc", "mode", "mode_field", "descriptor", "cycles"});
}

json CollectSpiControllerFacts(Session &session) {
  sim::FlashBoard *board = session.world.Find<sim::FlashBoard>();
  if (board == nullptr) return {{"present", false}};
  json facts = {{"present", true}, {"sbase", Hex(board->lpc().SpiBaseRegister(), 8)}};
  // With no base there is no register window to decode. The null base is what the renderer tests
  // before it touches any later fact.
  if (board->spi_base() == 0) {
    facts["base"] = nullptr;
    return facts;
  }
  sim::SpiController &spi = board->spi();
  const sim::SpiRegisters &r = spi.registers();
  facts["base"] = Hex(board->spi_base(), 8);
  json menu = json::array();
  for (unsigned slot = 0; slot < 8; ++slot)
    menu.push_back({{"slot", slot}, {"opcode", ByteText(r.MenuOpcode(slot))}, {"type", SlotType(r.SlotType(slot))}});
  facts["opcode_menu"] = menu;
  facts["optype"] = Hex(r.optype, 4);
  facts["prefixes"] = {ByteText(r.Prefix(0)), ByteText(r.Prefix(1))};
  facts["lvscc"] = Capabilities(r.lvscc);
  facts["uvscc"] = Capabilities(r.uvscc);
  facts["mode"] = Hex(r.mode, 2);
  // Bits 3:2 of the mode on their own, so a mode of 0x04 gives 1.
  facts["mode_field"] = (r.mode >> 2) & 3;

  // Starts as the answer for no valid descriptor. `part` is kept apart from `valid` so that the
  // renderer can tell a part without a descriptor from an empty chip select.
  json descriptor = {{"part", spi.flash() != nullptr}, {"valid", false}, {"components", nullptr}, {"densities", nullptr}};
  if (sim::SpiFlash *part = spi.flash(); part != nullptr && spi.descriptor_valid()) {
    uint32_t map0 = part->ContentWord(0x14);
    // Bits 9:8 hold the number of components less one, and the low byte locates the component
    // section in units of 16 bytes. A word of 0x00000103 means two components and a section at
    // 0x30.
    uint32_t components = ((map0 >> 8) & 3) + 1;
    uint32_t comp = part->ContentWord((map0 & 0xFF) << 4);
    json densities = {Density(comp & 7)};
    // The second density sits in bits 5:3 and is read only when there is a second component. A
    // word ending in 0x23 gives 4 MiB for the first (code 3) and 8 MiB for the second (code 4).
    if (components > 1) densities.push_back(Density((comp >> 3) & 7));
    descriptor = {{"part", true}, {"valid", true}, {"components", components}, {"densities", densities}};
  }
  facts["descriptor"] = descriptor;

  const std::vector<sim::SpiCycle> &cycles = spi.cycles();
  unsigned failed = 0, unfinished = 0;
  for (const sim::SpiCycle &cycle : cycles) {
    // A cycle that never completed is not also counted as failed, so the two figures do not
    // overlap.
    if (!cycle.completed) ++unfinished;
    else if (cycle.error) ++failed;
  }
  json summary = {{"count", cycles.size()}, {"failed", failed}, {"never_finished", unfinished}, {"last", nullptr}};
  // back() needs at least one cycle; with none, `last` stays null.
  if (!cycles.empty()) {
    const sim::SpiCycle &last = cycles.back();
    summary["last"] = {{"opcode", ByteText(last.opcode)},
                       {"data_bytes", last.data_bytes},
                       {"data", HexBytes(last.data.data(), last.data.size())},
                       {"completed", last.completed}};
  }
  facts["cycles"] = summary;
  return facts;
}

// Reads only the facts, never the simulator. The early returns mirror those of the collector and
// must stay ahead of the rest, since asking a null fact for a string throws.
void RenderSpiController(std::ostream &out, const json &facts, const Style &) {
  if (!facts["present"].get<bool>()) {
    out << "  the board has no flash part\n";
    return;
  }
  if (facts["base"].is_null()) {
    out << "  SBASE (0:31.0 +0x54) reads " << facts["sbase"].get<std::string>()
        << ": no SPI controller window, nothing programmed\n";
    return;
  }
  out << "  controller at " << facts["base"].get<std::string>() << " (SBASE " << facts["sbase"].get<std::string>()
      << ")\n";
  out << "  opcode menu:\n";
  for (const json &slot : facts["opcode_menu"])
    out << "    slot " << slot["slot"].get<unsigned>() << ": " << slot["opcode"].get<std::string>() << "  "
        << slot["type"].get<std::string>() << "\n";
  out << "  OPTYPE " << facts["optype"].get<std::string>() << ", prefixes " << facts["prefixes"][0].get<std::string>()
      << " " << facts["prefixes"][1].get<std::string>() << "\n";
  out << "  LVSCC " << CapabilitiesText(facts["lvscc"]) << "\n";
  out << "  UVSCC " << CapabilitiesText(facts["uvscc"]) << "\n";
  out << "  mode " << facts["mode"].get<std::string>() << " (field 3:2 = " << facts["mode_field"].get<unsigned>()
      << ")\n";

  const json &descriptor = facts["descriptor"];
  if (descriptor["valid"].get<bool>()) {
    // Read only once `valid` is known, because the count is null otherwise.
    unsigned components = descriptor["components"];
    out << "  flash descriptor: valid, " << components << " component" << (components > 1 ? "s" : "") << ", "
        << descriptor["densities"][0].get<std::string>();
    // The same condition under which the collector added a second density, so index 1 exists here.
    if (components > 1) out << " + " << descriptor["densities"][1].get<std::string>();
    out << "\n";
  } else {
    out << "  flash descriptor: " << (descriptor["part"].get<bool>() ? "none" : "no part on the chip select") << "\n";
  }

  const json &cycles = facts["cycles"];
  out << "  cycles: " << cycles["count"].get<size_t>() << " (" << cycles["failed"].get<unsigned>() << " failed, "
      << cycles["never_finished"].get<unsigned>() << " never finished)\n";
  if (Has(cycles, "last")) {
    const json &last = cycles["last"];
    out << "    last: opcode " << last["opcode"].get<std::string>() << ", " << last["data_bytes"].get<unsigned>()
        << " bytes";
    // A cycle that recorded no data gets no arrow.
    if (!last["data"].get<std::string>().empty()) out << " -> " << last["data"].get<std::string>();
    out << (last["completed"].get<bool>() ? "" : " (in progress)") << "\n";
  }
}

// The constructor of this static object enters the section in the report; nothing calls the two
// functions by name. The 15 sets its place among the sections.
const SectionRegistrar kSpiController(15, "SPI controller", "spi_controller", &CollectSpiController,
                                      &RenderSpiController);

}  // namespace

}  // namespace tool

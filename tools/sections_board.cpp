// Boot report: the board the driver booted on, as far as it sets this boot apart: the image, the
// protocols that come late or never, the SATA controllers' modes and port map, the flash parts,
// the clock and the access costs.
#include "platform/guids.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/boards/flash_board.h"
#include "sim/chipset/sata_controller.h"
#include "sim/firmware/pcd_database.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/session.h"

namespace tool {

namespace {

using nlohmann::json;

// A sub-class outside the three named modes is shown by its hex number, so the row still tells
// what the controller reports.
std::string SataMode(uint8_t sub_class) {
  switch (sub_class) {
    case sim::kSataSubClassAhci: return "AHCI";
    case sim::kSataSubClassRaid: return "RAID";
    case sim::kSataSubClassIde: return "IDE";
    default: return "sub-class " + Hex(sub_class, 2);
  }
}

// RenderBoard reads these facts with operator[] on a const json, which must not be asked for a
// missing key. Each key it uses therefore has to be set here, as null or an empty array where the
// board has nothing to show.
json CollectBoard(Session &session) {
  sim::World &world = session.world;
  const BoardChoice &board = session.run->board();
  // An empty description or image variant is stored as null, which keeps "not configured" apart
  // from a real text. "image" is the path of the image that was loaded, while "image_variant" is
  // what the board's configuration asked for.
  json facts = {{"name", board.config.name},
                {"file", BoardFileJson(board.file)},
                {"description", board.config.description.empty() ? json(nullptr) : json(board.config.description)},
                {"image", session.image.path()},
                {"image_kind", sim::ImageKindName(session.image.kind())},
                {"image_variant", board.config.image.empty() ? json(nullptr) : json(board.config.image)},
                {"tsc_hz", world.tsc_hz()},
                {"mmio_ns", world.bus().cost().mmio_ns},
                {"io_ns", world.bus().cost().io_ns}};

  const sim::ProtocolArrivals &p = board.config.protocols;
  json arrivals = json::object();
  // Only the first element spells out its pair type; the loop deduces the list's type from it, and
  // the plain braces after it convert to that type. The names become JSON keys, and RenderBoard
  // compares some of them by text, so a renamed key must be changed there too.
  for (const auto &[name, arrival] : {std::pair<const char *, sim::Arrival>{"pointer_registration", p.pointer_registration},
                                      {"pcd", p.pcd}, {"platform_settings", p.platform_settings}, {"hii", p.hii},
                                      {"smm", p.smm}, {"smm_communication", p.smm_communication},
                                      {"dxe_smm_ready_to_lock", p.dxe_smm_ready_to_lock}})
    arrivals[name] = sim::ArrivalName(arrival);
  // This setting is a flag, not an arrival. It is put into words so that RenderBoard can treat it
  // like the others: true gives "at-load", its usual value, and false is listed as "dxe_services
  // never".
  arrivals["dxe_services"] = p.dxe_services ? "at-load" : "never";
  arrivals["smm_lock"] = p.smm_lock_first ? "first" : "last";
  arrivals["smm_requests_after_lock"] = sim::SmmRequestsAfterLockName(p.smm_requests_after_lock);
  arrivals["smm_requests_in_smram"] = sim::SmmRequestsInSmramName(p.smm_requests_in_smram);
  facts["protocols"] = arrivals;

  json sata = json::array();
  // The map holds the board's PCIe functions of different kinds; the cast picks out the SATA
  // controllers and gives null for the rest, which are skipped.
  for (const auto &[key, function] : world.pcie().functions()) {
    auto *controller = dynamic_cast<const sim::SataController *>(function.get());
    if (controller == nullptr) continue;
    json ports = json::array();
    for (unsigned port = 0; port < sim::kSataPorts; ++port)
      if (controller->PortEnabled(port)) ports.push_back(port);
    sata.push_back({{"address", sim::PcieConfigSpace::FromKey(key).ToString()},
                    {"mode", SataMode(controller->sub_class())},
                    {"pcs", Hex(controller->pcs(), 4)},
                    {"enabled_ports", ports}});
  }
  facts["sata"] = sata;

  json map = json::array();
  // Without a database or the token the map stays an empty array, and RenderBoard then leaves the
  // row out.
  if (const auto *pcd = world.Find<sim::PcdDatabase>(); pcd != nullptr && pcd->Has(gSataTokenSpaceGuid, PCD_SATA_PORT_MAP)) {
    std::vector<uint8_t> bytes = pcd->Bytes(gSataTokenSpaceGuid, PCD_SATA_PORT_MAP);
    // The token holds entries of six bytes. The bound drops an incomplete entry at the end: with
    // 20 bytes, entries start at 0, 6 and 12, and the last two bytes are not read.
    for (size_t i = 0; i + 6 <= bytes.size(); i += 6) {
      // An entry of six zero bytes ends the map, and nothing after it is read. One nonzero byte is
      // enough to make it a real entry, even in bytes 3 and 4, which are not reported.
      bool end = true;
      for (size_t j = 0; j < 6; ++j) end = end && bytes[i + j] == 0;
      if (end) break;
      map.push_back({{"port", bytes[i + 5]},
                     {"function", sim::PciAddress{bytes[i], bytes[i + 1], bytes[i + 2]}.ToString()}});
    }
  }
  facts["sata_port_map"] = map;

  json flash = json::array();
  if (sim::FlashBoard *board_flash = world.Find<sim::FlashBoard>()) {
    // The controller may have no part behind it, so the pointer is tested before its configuration
    // is read.
    if (sim::SpiFlash *spi = board_flash->spi().flash())
      flash.push_back(std::string("SPI ") + spi->config().vendor + " " + spi->config().name +
                      (board_flash->spi().descriptor_valid() ? " with a flash descriptor" : " without a flash descriptor"));
    for (const sim::LpcFlash &part : board_flash->window().parts())
      flash.push_back(std::string(part.config().protocol == sim::LpcFlashProtocol::kJedec ? "LPC " : "FWH ") +
                      part.config().vendor + " " + part.config().name);
  }
  facts["flash_parts"] = flash;
  return facts;
}

void RenderBoard(std::ostream &out, const json &facts, const Style &style) {
  TextTable table;
  table.Row({"board", facts["file"].is_null() ? "the built-in board"
                                          : facts["name"].get<std::string>() + " from " + facts["file"].get<std::string>()});
  std::string path = facts["image"].get<std::string>();
  std::string variant = facts["image_variant"].is_null() ? "" : facts["image_variant"].get<std::string>();
  std::string kind = facts["image_kind"] == "efi" ? "shipping image " : "host image ";
  // Without a variant the file name is enough; if the path has no '/', npos + 1 wraps to 0 and the
  // whole path is kept. A variant containing '/' is itself a path, so the loaded path is shown
  // alone. Any other variant is shown by name with the path behind it.
  if (variant.empty())
    table.Row({"image", kind + path.substr(path.find_last_of('/') + 1)});
  else if (variant.find('/') != std::string::npos)
    table.Row({"image", kind + path});
  else
    table.Row({"image", kind + "variant " + variant + " (" + path + ")"});
  std::string unusual;
  // A json object iterates in key order, so the unusual settings are listed alphabetically and not
  // in the order CollectBoard added them.
  for (const auto &[name, arrival] : facts["protocols"].items()) {
    // Ready-to-lock comes with the lock, after the boot, and SMM is locked after the driver's
    // notification: those are the usual orders. The usual lock box handler carries out SMM's
    // requests after the lock and answers those whose buffer lies in SMRAM.
    const char *usual = name == "dxe_smm_ready_to_lock"    ? "never"
                        : name == "smm_lock"                ? "last"
                        : name == "smm_requests_after_lock" ? "carry-out"
                        : name == "smm_requests_in_smram"   ? "answer"
                                                            : "at-load";
    // Only departures from the usual value are kept, joined by commas. If none is found the string
    // stays empty, and the row says that all are present at load.
    if (arrival != usual) unusual += (unusual.empty() ? "" : ", ") + name + " " + arrival.get<std::string>();
  }
  table.Row({"protocols", unusual.empty() ? "all present at load" : style(Style::kWarn, unusual)});
  for (const json &sata : facts["sata"]) {
    std::string ports;
    for (const json &p : sata["enabled_ports"]) ports += (ports.empty() ? "" : " ") + std::to_string(p.get<int>());
    table.Row({"SATA " + sata["address"].get<std::string>(),
               sata["mode"].get<std::string>() + " mode, PCS " + sata["pcs"].get<std::string>() + ", ports enabled: " +
                   (ports.empty() ? "none" : ports)});
  }
  if (!facts["sata_port_map"].empty()) {
    std::string map;
    for (const json &entry : facts["sata_port_map"])
      map += (map.empty() ? "" : ", ") + std::string("port ") + std::to_string(entry["port"].get<int>()) + " on " +
             entry["function"].get<std::string>();
    table.Row({"SATA port map", map});
  }
  std::string flash;
  for (const json &part : facts["flash_parts"]) flash += (flash.empty() ? "" : "; ") + part.get<std::string>();
  table.Row({"flash", flash.empty() ? "no part" : flash});
  table.Row({"TSC", Hz(facts["tsc_hz"])});
  table.Row({"access cost", Grouped(facts["mmio_ns"]) + " ns a memory access, " + Grouped(facts["io_ns"]) +
                                " ns an I/O port access"});
  table.Print(out);
}

// The two functions are reached only through the addresses handed over here, so their signatures
// must stay as the registrar expects them.
const SectionRegistrar kBoard(5, "Board", "board", &CollectBoard, &RenderBoard);

}  // namespace

}  // namespace tool

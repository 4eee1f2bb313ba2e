/*
 * Turns the TOML text of a board file into a BoardConfig, or into a list of problems that each
 * name a key and a place. LoadBoardFile gets the bytes and hands them to ParseBoardFile, which
 * parses the tree, lets Read walk it section by section and then runs CheckBoardConfig over what
 * was filled in. Reading goes on after a bad value, so one run reports as much as it can. All
 * problems gather in the BoardFileResult, are sorted by line, and leave it without a config if
 * there is even one.
 */
#include "sim/boards/board_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "platform/guids.h"
#include "sim/boards/flash_board.h"
#include "sim/boards/toml_reader.h"
#include "sim/escape.h"
#include "sim/input_file.h"
#include "sim/number_text.h"

namespace sim {

namespace {

using board_file_detail::Reader;
using Table = Reader::Table;

// Makes a relative name relative to the board file's folder. With base_dir "boards", "../x.fd"
// becomes "boards/../x.fd" and then "x.fd". Empty names, absolute names and an empty base_dir
// leave the name as it is. The work is purely on the text, so the file need not exist.
std::string Resolve(const std::string &name, const std::string &base_dir) {
  if (name.empty() || std::filesystem::path(name).is_absolute() || base_dir.empty()) return name;
  return (std::filesystem::path(base_dir) / name).lexically_normal().string();
}

// The result holds a value on every path: the parsed arrival, or the fallback when the key is
// missing or wrong. Callers rely on that and dereference it without a test; a path that returned
// nullopt would break them.
std::optional<Arrival> ReadArrival(Table &table, std::string_view key, Arrival fallback) {
  std::string name;
  if (!table.String(key, name)) return fallback;
  if (auto arrival = ArrivalByName(name)) return arrival;
  table.Error(key, "\"" + name + "\" is not an arrival: \"at-load\", \"after-entry\" or \"never\"");
  return fallback;
}

// Joins catalogue names with commas for the "the catalogue has ..." messages.
std::string Names(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Accepts exactly the 36-character form 8-4-4-4-12, without braces. An empty text passes the
// character loop and is turned away by the length test.
std::optional<EFI_GUID> ParseGuid(const std::string &text) {
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int used = 0;
  // sscanf's %x would also take a sign or spaces: every character is a hex digit but the dashes.
  for (size_t i = 0; i < text.size(); ++i)
    if (i == 8 || i == 13 || i == 18 || i == 23 ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return std::nullopt;
  // %n stores how many characters were consumed and does not count towards the return value, so a
  // full match is 11 conversions with used at 36.
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 36)
    return std::nullopt;
  EFI_GUID guid{d1, uint16_t(d2), uint16_t(d3), {}};
  // b[0] and b[1] come from the fourth group and b[2] to b[7] from the last one, so Data4 keeps
  // the bytes in the order they are written.
  for (int i = 0; i < 8; ++i) guid.Data4[i] = uint8_t(b[i]);
  return guid;
}

// Without an SPI table the board keeps an empty spi_part. Otherwise the part comes either from the
// catalogue by name or from the table's own fields, never from a mix of the two.
void ReadSpi(Table &table, BoardConfig &board) {
  if (!table.present()) return;
  std::string part;
  if (table.String("part", part)) {
    std::vector<std::string> known;
    // The loop runs on after a match because known has to hold the whole catalogue for the message
    // below.
    for (const SpiFlashConfig &config : SpiPartCatalogue()) {
      known.push_back(config.name);
      if (config.name == part) board.flash.spi_part = config;
    }
    if (!board.flash.spi_part) table.Error("part", "no SPI part \"" + part + "\"; the catalogue has " + Names(known));
    // Only Has is asked here: the fields are refused for being there at all, whatever they hold.
    for (const char *key : {"vendor", "name", "jedec_id", "legacy_id", "size"})
      if (table.Has(key)) table.Error(key, "give either part or the part's own fields, not both");
    table.MarkAllUsed();
    return;
  }
  SpiFlashConfig config;
  // The single & is deliberate: it evaluates every operand, so each of the keys is read and can
  // report its own problem. With && the first bad key would hide those after it. The same holds
  // for the other complete flags below.
  bool complete = table.String("vendor", config.vendor) & table.String("name", config.name) &
                  table.Int("size", config.size, 1, 0x10000000);
  table.Bytes("jedec_id", config.jedec_id);
  table.Bytes("legacy_id", config.legacy_id);
  // stuck_bus is an optional in the part, so it is read into a local and stored only when the file
  // gives it. A given 0 therefore stays distinct from no value.
  uint8_t stuck = 0;
  if (table.Int("stuck_bus", stuck, 0, 0xFF)) config.stuck_bus = stuck;
  if (config.jedec_id.size() > 4) table.Error("jedec_id", "a part answers at most 4 ID bytes to 0x9F");
  if (!config.legacy_id.empty() && config.legacy_id.size() != 2)
    table.Error("legacy_id", "the legacy ID is 2 bytes: manufacturer, device");
  // Only vendor, name and size are required. The ID lists may be missing and then stay as
  // SpiFlashConfig sets them.
  if (!complete)
    table.Error("an SPI part needs part = \"NAME\", or vendor, name and size");
  else
    board.flash.spi_part = config;
}

// Adds one part to the window. Unlike an SPI part, a catalogue part may be adjusted here, but only
// in its base and size.
void ReadWindowPart(Table &table, BoardConfig &board) {
  std::string part;
  if (table.String("part", part)) {
    std::vector<std::string> known;
    bool found = false;
    for (const LpcFlashConfig &config : WindowPartCatalogue()) {
      known.push_back(config.name);
      // Only the first entry of that name is placed, so a name held twice by the catalogue still
      // adds one part. The loop goes on just to collect the names.
      if (config.name == part && !found) {
        // A copy, so the catalogue entry stays untouched and two window tables can place the same
        // part at different bases. Int leaves base and size at the catalogue's values when the
        // keys are missing.
        LpcFlashConfig placed = config;
        // A part the machine maps elsewhere: a CFI part answers where it is placed.
        bool moved = table.Int("base", placed.base, kFlashWindowBase, 0xFFFFFFFF);
        table.Int("size", placed.size, 1, kFlashWindowSize);
        if (moved && placed.protocol == LpcFlashProtocol::kCfiIntel) placed.id_address = placed.base;
        board.flash.window_parts.push_back(placed);
        found = true;
      }
    }
    if (!found) table.Error("part", "no flash window part \"" + part + "\"; the catalogue has " + Names(known));
    table.MarkAllUsed();
    return;
  }
  LpcFlashConfig config;
  std::string protocol;
  bool complete = table.String("vendor", config.vendor) & table.String("name", config.name) &
                  table.String("protocol", protocol) & table.Int("manufacturer", config.manufacturer, 0, 0xFF) &
                  table.Int("device", config.device, 0, 0xFF) &
                  table.Int("base", config.base, kFlashWindowBase, 0xFFFFFFFF) &
                  table.Int("size", config.size, 1, kFlashWindowSize) &
                  table.Int("id_address", config.id_address, kFlashWindowBase, 0xFFFFFFFF);
  // The unlock addresses are optional and so stay out of complete. They may be any 32-bit address,
  // where base and id_address must lie in the flash window.
  table.Int("unlock1", config.unlock1, 0, 0xFFFFFFFF);
  table.Int("unlock2", config.unlock2, 0, 0xFFFFFFFF);
  // An empty protocol gets no message of its own here, because a missing key has already cleared
  // complete and is covered by the message below.
  if (protocol == "jedec")
    config.protocol = LpcFlashProtocol::kJedec;
  else if (protocol == "fwh")
    config.protocol = LpcFlashProtocol::kFirmwareHub;
  else if (protocol == "cfi")
    config.protocol = LpcFlashProtocol::kCfiIntel;
  else if (!protocol.empty())
    table.Error("protocol", "\"" + protocol + "\" is not \"jedec\", \"fwh\" or \"cfi\"");
  if (!complete)
    table.Error("a window part needs part = \"NAME\", or vendor, name, protocol, manufacturer, device, base, size "
                "and id_address");
  else
    board.flash.window_parts.push_back(config);
}

// Reads one PCI function with its SATA keys and power-on registers. The kind has to be known
// before the sata table is looked at, since that table is refused for any other kind.
void ReadPci(Table &table, BoardConfig &config) {
  PciFunctionConfig function;
  std::string address, kind = "plain";
  // String fails both for a missing key and for one of the wrong type. Has tells them apart, so a
  // wrong type does not also draw the "needs its address" message.
  if (table.String("address", address)) {
    if (auto parsed = ParsePciAddress(address))
      function.address = *parsed;
    else
      table.Error("address", "\"" + address + "\" is not BUS:DEVICE.FUNCTION (device 0 to 31, function 0 to 7)");
  } else if (!table.Has("address")) {
    table.Error("a PCI function needs its address, \"BUS:DEVICE.FUNCTION\"");
  }
  table.String("name", function.name);
  if (table.String("kind", kind)) {
    if (auto parsed = PciKindByName(kind))
      function.kind = *parsed;
    else
      table.Error("kind", "\"" + kind + "\" is not \"plain\", \"sata\" or \"subsystem-id\"");
  }
  // A value that is there but wrong is its own problem; only a missing one is "needed".
  if (!table.Int("vendor", function.vendor_id, 0, 0xFFFF) && !table.Has("vendor"))
    table.Error("a PCI function needs its vendor ID");
  if (!table.Int("device", function.device_id, 0, 0xFFFF) && !table.Has("device"))
    table.Error("a PCI function needs its device ID");
  table.Int("class", function.class_code, 0, 0xFFFFFF);
  table.Int("revision", function.revision, 0, 0xFF);

  Table sata = table.Sub("sata");
  if (sata.present() && function.kind != PciKind::kSata) sata.Error("only a function of kind \"sata\" has SATA keys");
  // The keys are read even when the kind was wrong, so their own problems are reported in the same
  // run.
  if (sata.present()) {
    // The mode may be a name or a number, so the raw node is taken and its type tested here.
    // "raid" and 4 give the same sub-class 0x04, and a number may be any byte, not only the named
    // ones.
    if (const toml::node *mode = sata.Get("mode")) {
      if (mode->is_string()) {
        std::string name = mode->as_string()->get();
        if (name == "ahci") function.sata.sub_class = 0x06;
        else if (name == "raid") function.sata.sub_class = 0x04;
        else if (name == "ide") function.sata.sub_class = 0x01;
        else sata.Error("mode", "\"" + name + "\" is not \"ahci\", \"raid\", \"ide\" or a sub-class number");
      } else if (mode->is_integer() && mode->as_integer()->get() >= 0 && mode->as_integer()->get() <= 0xFF) {
        function.sata.sub_class = static_cast<uint8_t>(mode->as_integer()->get());
      } else {
        sata.Error("mode", "expected \"ahci\", \"raid\", \"ide\" or a sub-class byte");
      }
    }
    // Both keys list port numbers and become bit masks: drives = [0, 2] sets bits 0 and 2, which
    // is 0x05. A port listed twice sets the same bit again and changes nothing.
    for (auto [key, mask] : {std::pair<const char *, uint8_t *>{"drives", &function.sata.drives},
                             {"enabled_ports", &function.sata.enabled_ports}}) {
      std::vector<uint8_t> ports;
      if (!sata.Bytes(key, ports)) continue;
      for (uint8_t port : ports) {
        // The mask has 8 bits, so a shift by 8 or more would be cut off by the cast and the port
        // lost without a word.
        if (port >= 8)
          sata.Error(key, "port " + std::to_string(port) + " does not exist: the controller has ports 0 to 7");
        else
          *mask |= uint8_t(1u << port);
      }
    }
  }
  for (Table &reg : table.Tables("registers")) {
    PciRegisterConfig config_reg;
    bool complete = reg.Int("offset", config_reg.offset, 0, 0xFFF) & reg.Int("value", config_reg.value, 0, 0xFFFFFFFF);
    reg.Int("width", config_reg.width, 1, 4);
    if (!complete) reg.Error("a register needs offset and value (width defaults to 4)");
    // Added even when incomplete, so a register's index here stays its position in the file's
    // array. Functions and PCD entries are kept in the same way.
    function.registers.push_back(config_reg);
  }
  config.pci.push_back(std::move(function));
}

// Reads one PCD entry. Its type decides which keys it may have: a pointer entry takes bytes and
// max_size, every other type takes value.
void ReadPcd(Table &table, BoardConfig &config) {
  PcdEntryConfig entry;
  std::string space, type;
  if (table.String("space", space)) {
    // The short names are tried first and the GUID form second, so a space can be written either
    // way.
    if (auto named = PcdSpaceByName(space)) {
      entry.space = *named;
    } else if (auto guid = ParseGuid(space)) {
      entry.space = *guid;
    } else {
      table.Error("space", "\"" + space + "\" is not \"sata\", \"irq-routing\", \"boot-script\" or a GUID");
    }
  } else if (!table.Has("space")) {
    table.Error("a PCD entry needs its token space");
  }
  if (!table.Int("token", entry.token, 0, 0xFFFFFFFF) && !table.Has("token")) table.Error("a PCD entry needs its token");
  // True also when bytes is there but malformed. The entry then still counts as a pointer below,
  // and the user is not told that bytes is missing on top of what is wrong with it.
  bool has_bytes = table.Bytes("bytes", entry.bytes) || table.Has("bytes");
  if (table.String("type", type)) {
    static const std::pair<const char *, PcdType> kTypes[] = {
        {"uint8", PcdType::kUint8}, {"uint16", PcdType::kUint16}, {"uint32", PcdType::kUint32},
        {"uint64", PcdType::kUint64}, {"bool", PcdType::kBool}, {"pointer", PcdType::kPointer}};
    bool known = false;
    for (const auto &[name, value] : kTypes)
      if (type == name) entry.type = value, known = true;
    if (!known) table.Error("type", "\"" + type + "\" is not uint8, uint16, uint32, uint64, bool or pointer");
  } else {
    // Without a type the keys decide: bytes makes a pointer entry, anything else a uint64.
    entry.type = has_bytes ? PcdType::kPointer : PcdType::kUint64;
  }
  if (entry.type == PcdType::kPointer) {
    if (!has_bytes) table.Error("a pointer entry needs bytes = [...]");
    if (table.Has("value")) table.Error("value", "a pointer entry holds bytes, not a value");
    table.Int("max_size", entry.max_size, 0, 0x100000);
  } else {
    if (has_bytes) table.Error("bytes", "a number entry holds a value, not bytes");
    // Indexed by the value of PcdType, so the order must follow the enumerators. A uint8 entry
    // takes 255 and refuses 256. The uint64 limit is INT64_MAX because TOML integers are signed
    // 64-bit, and the last 0 belongs to pointers, which never get to this branch.
    static const uint64_t kMax[] = {0xFF, 0xFFFF, 0xFFFFFFFF, uint64_t(INT64_MAX), 1, 0};
    if (const toml::node *node = table.Get("value")) {
      // A bool entry takes true and false here and also 0 and 1 through the integer case. For any
      // other type a boolean falls through to the error. A missing value is no problem and leaves
      // 0.
      if (node->is_boolean() && entry.type == PcdType::kBool) {
        entry.value = node->as_boolean()->get() ? 1 : 0;
      } else if (node->is_integer() && node->as_integer()->get() >= 0 &&
                 uint64_t(node->as_integer()->get()) <= kMax[static_cast<int>(entry.type)]) {
        entry.value = uint64_t(node->as_integer()->get());
      } else {
        table.Error("value", "expected a value that fits the entry's type " + type);
      }
    }
  }
  table.Bool("refuse_writes", entry.refuse_writes);
  config.pcd.push_back(std::move(entry));
}

// Walks the sections of the file in turn. A key that is not given leaves the field at its default
// in BoardConfig, except where a section sets it otherwise, as tsc_hz and version_table do.
void Read(Table &root, BoardConfig &config, const std::string &base_dir) {
  root.String("name", config.name);
  root.String("description", config.description);
  // Only an image with a slash is a path to resolve. A bare word is a variant name and must stay
  // as written, or the folder would be put in front of it.
  if (root.Path("image", config.image) && config.image.find('/') != std::string::npos)
    config.image = Resolve(config.image, base_dir);

  {
    Table protocols = root.Sub("protocols");
    protocols.Bool("dxe_services", config.protocols.dxe_services);
    ProtocolArrivals &p = config.protocols;
    // The current field is passed as the fallback, so a missing key keeps the default declared in
    // ProtocolArrivals.
    p.pointer_registration = *ReadArrival(protocols, "pointer_registration", p.pointer_registration);
    p.pcd = *ReadArrival(protocols, "pcd", p.pcd);
    p.platform_settings = *ReadArrival(protocols, "platform_settings", p.platform_settings);
    p.hii = *ReadArrival(protocols, "hii", p.hii);
    p.smm = *ReadArrival(protocols, "smm", p.smm);
    p.smm_communication = *ReadArrival(protocols, "smm_communication", p.smm_communication);
    p.dxe_smm_ready_to_lock = *ReadArrival(protocols, "dxe_smm_ready_to_lock", p.dxe_smm_ready_to_lock);
    if (std::string order; protocols.String("smm_lock", order)) {
      if (order == "first" || order == "last")
        p.smm_lock_first = order == "first";
      else
        protocols.Error("smm_lock", "\"" + order + "\" is not an order: \"first\" or \"last\"");
    }
    if (std::string answer; protocols.String("smm_requests_after_lock", answer)) {
      if (std::optional<SmmRequestsAfterLock> known = SmmRequestsAfterLockByName(answer))
        p.smm_requests_after_lock = *known;
      else
        protocols.Error("smm_requests_after_lock",
                        "\"" + answer + "\" is not an answer: \"carry-out\" or \"refuse\"");
    }
    if (std::string answer; protocols.String("smm_requests_in_smram", answer)) {
      if (std::optional<SmmRequestsInSmram> known = SmmRequestsInSmramByName(answer))
        p.smm_requests_in_smram = *known;
      else
        protocols.Error("smm_requests_in_smram", "\"" + answer + "\" is not an answer: \"answer\" or \"ignore\"");
    }
  }
  {
    Table timing = root.Sub("timing");
    // A frequency that is missing or out of range becomes 0, and the file is not accepted in
    // either case. The block below reports only the missing key, since a wrong one is still there
    // for Has.
    if (!timing.Int("tsc_hz", config.timing.tsc_hz, 1'000'000, 100'000'000'000ull)) config.timing.tsc_hz = 0;
    timing.Int("mmio_ns", config.timing.cost.mmio_ns, 0, 1'000'000'000);
    timing.Int("io_ns", config.timing.cost.io_ns, 0, 1'000'000'000);
    timing.Int("spin_ns", config.timing.cost.spin_ns, 0, 1'000'000'000);
    timing.Bool("pm_timer", config.timing.pm_timer);
    timing.Int("pm_timer_base", config.timing.pm_timer_base, 0, 0xFFF8);
    timing.Int("pm_timer_count", config.timing.pm_timer_count, 0, 0xFFFFFF);
    timing.Bool("tsc_table", config.timing.tsc_table);
    // With a timing table the problem goes to its tsc_hz key; without one there is no such table
    // to point into, so the root reports it.
    if (!timing.Has("tsc_hz")) {
      if (timing.present())
        timing.Error("tsc_hz", "required: the TSC frequency in Hz");
      else
        root.Error("timing", "required: a [timing] table with tsc_hz");
    }
  }
  {
    Table lpc = root.Sub("lpc");
    lpc.Int("acpi_base", config.acpi_base_register, 0, 0xFFFF);
    lpc.Int("spi_base", config.flash.spi_base_register, 0, 0xFFFFFFFF);
    if (std::string bridge; lpc.String("bridge", bridge)) {
      if (bridge == "atom" || bridge == "ich9")
        config.lpc_kind = bridge == "ich9" ? LpcKind::kIch9 : LpcKind::kAtom;
      else
        lpc.Error("bridge", "\"" + bridge + "\" is not a bridge: \"atom\" or \"ich9\"");
    }
    lpc.Int("acpi_control", config.acpi_control, 0, 0xFF);
    // Has to come after bridge is read, because it tests the kind just set. Without a bridge key
    // the kind is still kAtom, and acpi_control is refused.
    if (lpc.Has("acpi_control") && config.lpc_kind != LpcKind::kIch9)
      lpc.Error("acpi_control", "only ICH9 (bridge = \"ich9\") has ACPI_CNTL; the Atom bridge enables in ABASE");
  }
  {
    Table pcie = root.Sub("pcie");
    if (std::string window; pcie.String("window", window)) {
      if (window == "decodes" || window == "nothing")
        config.pcie_window = window == "decodes";
      else
        pcie.Error("window", "\"" + window + "\" is not \"decodes\" or \"nothing\"");
    }
    pcie.Int("nothing_reads", config.pcie_nothing_reads, 0, 0xFF);
  }
  for (Table &range : root.Tables("nothing_decodes")) {
    NothingDecodesConfig nothing;
    if (!range.Int("port", nothing.port, 0, 0xFFFF) && !range.Has("port"))
      range.Error("a range nothing decodes needs its first port");
    // The upper limit depends on the port read just before, so the order matters: a range from
    // 0xFFF0 may hold at most 16 ports and cannot run past 0xFFFF.
    range.Int("count", nothing.count, 1, 0x10000 - nothing.port);
    range.Int("reads", nothing.reads, 0, 0xFF);
    config.nothing_decodes.push_back(nothing);
  }
  {
    Table flash = root.Sub("flash");
    // Always a path, so it is resolved even without a slash, unlike the board's image key above.
    if (flash.Path("image", config.flash.image_file)) config.flash.image_file = Resolve(config.flash.image_file, base_dir);
    flash.Int("spi_mode", config.flash.spi_mode, 0, 0xFF);
    flash.Int("spi_clock_hz", config.flash.spi_clock_hz, 1'000'000, 200'000'000);
    flash.Bool("never_completes", config.flash.never_completes);
    // The remainder is tested only for a size that was given and in range: 0x1800 lies above the
    // minimum but is refused as one and a half pages.
    if (flash.Int("window_size", config.flash.window_size, 0x1000, kFlashWindowSize) &&
        config.flash.window_size % 0x1000 != 0)
      flash.Error("window_size", "the window decodes whole 4 KiB pages");
    flash.Int("outside_reads", config.flash.outside_reads, 0, 0xFF);
    Table spi = flash.Sub("spi");
    ReadSpi(spi, config);
    Table descriptor = flash.Sub("descriptor");
    if (descriptor.present()) {
      // One local serves both components. That works because each value is stored only when its
      // own Int succeeds, so density1 cannot pick up what density0 left behind.
      uint8_t density = 0;
      if (descriptor.Int("density0", density, 0, 7))
        config.flash.descriptor_density0 = density;
      else if (!descriptor.Has("density0"))
        descriptor.Error("a flash descriptor needs density0, the first component's density code");
      if (descriptor.Int("density1", density, 0, 7)) config.flash.descriptor_density1 = density;
    }
    for (Table &part : flash.Tables("window")) ReadWindowPart(part, config);
  }
  {
    Table version = root.Sub("version_table");
    // The table's presence alone is the switch: an empty version_table still puts one in the flash
    // window, with empty texts, while a file without the section turns off the default of true.
    config.version_table.present = version.present();
    version.AsciiText("firmware_version", config.version_table.firmware_version);
    version.AsciiText("product", config.version_table.product);
    version.AsciiText("code_base_version", config.version_table.code_base_version);
  }
  for (Table &pci : root.Tables("pci")) ReadPci(pci, config);
  for (Table &pcd : root.Tables("pcd")) ReadPcd(pcd, config);
  {
    Table settings = root.Sub("platform_settings");
    if (settings.present()) {
      // The keys here are offsets and not a fixed set of names, so they are marked as a whole and
      // the loop below judges each one.
      settings.MarkAllUsed();
      // The keys come in the order of their text ("111" before "55"); the settings are kept in the
      // order of their offsets, and one offset written two ways ("55", "055", "0x37") is refused.
      std::map<uint64_t, std::string> named;
      for (auto &&[key, node] : *settings.raw()) {
        std::string name(key.str());
        std::optional<uint64_t> offset = ParseUnsigned(name, 0xFFFF);
        if (!offset) {
          // The offset is entered in named before its value is looked at, so a second spelling is
          // reported as a duplicate even if the first had a bad value. A failed emplace keeps the
          // first spelling, which the message quotes.
          settings.Error(name, "\"" + name + "\" is not a byte offset from 0 to 65535: platform setting keys are "
                               "offsets, like 111 = 0");
        } else if (!named.emplace(*offset, name).second) {
          settings.Error(name, "offset " + std::to_string(*offset) + " is given twice, as \"" + named[*offset] +
                                   "\" and as \"" + name + "\"");
        } else if (!node.is_integer() || node.as_integer()->get() < 0 || node.as_integer()->get() > 0xFF) {
          settings.Error(name, "expected a byte (0 to 0xFF)");
        } else {
          config.platform_settings.emplace_back(uint16_t(*offset), uint8_t(node.as_integer()->get()));
        }
      }
      // Pairs compare by offset first, and offsets are unique by now, so the bytes never decide
      // the order.
      std::sort(config.platform_settings.begin(), config.platform_settings.end());
    }
  }
  {
    Table s3 = root.Sub("s3");
    // The calls are kept as plain text, in file order; nothing here checks that they name a
    // service. A bad entry is reported with its index and skipped, and those after it are still
    // read.
    for (auto [key, calls] : {std::pair{"before_lock", &config.before_lock}, std::pair{"after_lock", &config.after_lock}}) {
      const toml::node *node = s3.Get(key);
      if (node == nullptr) continue;
      if (!node->is_array()) {
        s3.Error(key, "expected an array of service calls, like [\"sata-port-reset 0\"]");
        continue;
      }
      const toml::array &entries = *node->as_array();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_string()) {
          s3.Error(key, "entry " + std::to_string(i) + " is not a string");
          continue;
        }
        calls->push_back(entries[i].as_string()->get());
      }
    }
  }
}

}  // namespace

// One line whatever the file name, the key or the message holds: the user's text is escaped.
std::string BoardFileProblem::ToString() const {
  std::string text = EscapeText(file);
  if (line != 0) text += ":" + std::to_string(line) + ":" + std::to_string(column);
  text += ": ";
  if (!key.empty()) text += EscapeText(key) + ": ";
  return text + EscapeText(message);
}

// Looks up the place of the key, fills in other keys named in the message and stores the problem.
// It also drops the config, so a result that was already complete stops offering one once a
// problem is added.
void BoardFileResult::AddProblem(const std::string &key, std::string message) {
  BoardFileProblem problem{file, 0, 0, key, std::move(message)};
  for (std::string path = key; !path.empty();) {
    auto it = positions.find(path);
    if (it != positions.end()) {
      problem.line = it->second.first;
      problem.column = it->second.second;
      break;
    }
    // A key without a recorded position falls back to the nearest table that has one:
    // "pci[1].registers[0].offset" tries "pci[1].registers[0]", "pci[1].registers", "pci[1]" and
    // "pci" in turn. If none is known, the line stays 0.
    size_t cut = path.find_last_of(".[");
    path = cut == std::string::npos ? std::string() : path.substr(0, cut);
  }
  // {KEY} in a message names another key of the file: with its line, where the file has it.
  for (size_t open = problem.message.find('{'); open != std::string::npos; open = problem.message.find('{', open)) {
    size_t close = problem.message.find('}', open);
    if (close == std::string::npos) break;
    std::string other = problem.message.substr(open + 1, close - open - 1);
    auto it = positions.find(other);
    std::string named = it == positions.end() ? other : other + " (line " + std::to_string(it->second.first) + ")";
    problem.message.replace(open, close - open + 1, named);
    // Moves past the inserted text, so a brace in it is not taken for another key and the loop
    // always moves forward.
    open += named.size();
  }
  problems.push_back(std::move(problem));
  config.reset();
}

// Parses and checks a whole board. path is only the name shown in problems, while base_dir is what
// relative image paths start from. A syntax error ends the run with that single problem, since
// there is no tree left to read.
BoardFileResult ParseBoardFile(std::string_view text, const std::string &path, const std::string &base_dir) {
  BoardFileResult result;
  result.file = path;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error &error) {
    result.problems.push_back(BoardFileProblem{path, error.source().begin.line, error.source().begin.column, "",
                                               std::string(error.description())});
    return result;
  }
  // Starts from the defaults of the struct and not from the built-in board, so a file has to
  // describe everything in which it differs from those.
  BoardConfig config;
  {
    // The reader and the root table end with this block, so anything they still add to result on
    // the way out is there before the check and the sort.
    Reader reader(result, path);
    Table table(reader, &root, "");
    Read(table, config, base_dir);
  }
  // Runs even after reading problems, so both kinds show up together. Each message is split at its
  // first ": " into key and text, which lets AddProblem find the line; one without it is stored
  // under no key.
  for (const std::string &problem : CheckBoardConfig(config)) {
    size_t colon = problem.find(": ");
    if (colon == std::string::npos)
      result.AddProblem("", problem);
    else
      result.AddProblem(problem.substr(0, colon), problem.substr(colon + 2));
  }
  // Problems without a line have 0 and come first. The stable sort keeps those on the same line in
  // the order they were found.
  std::stable_sort(result.problems.begin(), result.problems.end(),
                   [](const BoardFileProblem &a, const BoardFileProblem &b) { return a.line < b.line; });
  if (result.problems.empty()) result.config = std::move(config);
  return result;
}

// Reads the file, or standard input for "-", and parses it. A file that cannot be opened or read
// comes back as a result with one problem, just like a bad key, so callers have one way to handle
// failure.
BoardFileResult LoadBoardFile(const std::string &path) {
  std::string name = path == "-" ? "<stdin>" : path;
  std::string error;
  std::vector<uint8_t> bytes;
  std::optional<InputFile> file = InputFile::Open(path, kMaxBoardFileSize, "the 16 MiB a board file may hold", error,
                                                  /*allow_stdin=*/true);
  if (!file || !file->ReadAll(bytes, error)) {
    BoardFileResult result;
    result.file = name;
    result.problems.push_back(BoardFileProblem{name, 0, 0, "", "the board file " + error});
    return result;
  }
  std::string text(bytes.begin(), bytes.end());
  // Standard input has no folder, so its relative paths start from the current directory. A bare
  // "board.toml" has an empty parent path, which Resolve leaves out, and that comes to the same
  // place.
  std::string dir = path == "-" ? std::filesystem::current_path().string()
                                : std::filesystem::path(path).parent_path().string();
  return ParseBoardFile(text, name, dir);
}

// Lists the .toml entries directly in the folder, without going into subfolders.
// directory_iterator gives no particular order, so the sort is what makes the list the same on
// each run. A folder that cannot be opened throws filesystem_error.
std::vector<std::string> BoardFilesIn(const std::string &folder) {
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".toml") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace sim

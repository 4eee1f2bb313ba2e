// Board files written from a description: `tolvane-sim board default` and the round trip of a
// board through its file.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/guids.h"
#include "sim/boards/board_file.h"
#include "sim/boards/flash_board.h"
#include "sim/hex.h"

namespace sim {

namespace {

// Turns a BoardConfig into TOML text, built in one string stream from top to bottom and returned
// as a string; nothing is written to disk here. WriteBoardFile emits the top-level keys first,
// then one table after another, and leaves out several optional parts when the description does
// not have them. Small helpers format strings, byte arrays, port masks and type names as TOML
// values. Flash parts are compared with the catalogues, so that a known part shrinks to its name
// while an unknown one is spelled out field by field. Each key belongs to the table header written
// last before it, so the order of the output statements is part of the format.
std::string Quote(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A bare quote would end the TOML basic string early, and a bare backslash would start an
    // escape.
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Up to `per_line` bytes stay on one line; longer lists take one indented row per `per_line`
// bytes. With 10 bytes and `per_line` 8 the rows hold 8 and 2. `per_line` must not be 0, or the
// row loop would never advance.
std::string ByteList(const std::vector<uint8_t> &bytes, size_t per_line, const std::string &indent) {
  if (bytes.empty()) return "[]";
  if (bytes.size() <= per_line) {
    std::string text = "[";
    for (size_t i = 0; i < bytes.size(); ++i) text += (i ? ", " : "") + Hex(bytes[i], 2);
    return text + "]";
  }
  std::string text = "[\n";
  for (size_t i = 0; i < bytes.size(); i += per_line) {
    text += indent;
    // Every byte in the long form is followed by a comma, the last one too; TOML allows a trailing
    // comma in an array. The min() stops a short last row at the end of the data.
    for (size_t j = i; j < std::min(bytes.size(), i + per_line); ++j) text += Hex(bytes[j], 2) + ",";
    text += "\n";
  }
  return text + "]";
}

// Bit n of the mask stands for port n, lowest first: 0x05 gives [0, 2] and 0 gives []. The text is
// longer than its opening bracket once a port has been added, which is how the loop knows that a
// comma is due.
std::string PortList(uint8_t mask) {
  std::string text = "[";
  for (unsigned port = 0; port < 8; ++port)
    if ((mask >> port) & 1) text += std::string(text.size() > 1 ? ", " : "") + std::to_string(port);
  return text + "]";
}

// The switch has no default, so compilers that check enum switches can point out a type added
// later; a value outside the enum falls through to "?".
const char *PcdTypeKey(PcdType type) {
  switch (type) {
    case PcdType::kUint8: return "uint8";
    case PcdType::kUint16: return "uint16";
    case PcdType::kUint32: return "uint32";
    case PcdType::kUint64: return "uint64";
    case PcdType::kBool: return "bool";
    case PcdType::kPointer: return "pointer";
  }
  return "?";
}

// Compares the same fields that the spelled-out [flash.spi] form writes. A field left out here
// would be lost from the file whenever a part differs from its catalogue entry in that field
// alone, because only the name would be written.
bool SameSpiPart(const SpiFlashConfig &a, const SpiFlashConfig &b) {
  return a.vendor == b.vendor && a.name == b.name && a.jedec_id == b.jedec_id && a.legacy_id == b.legacy_id &&
         a.size == b.size && a.stuck_bus == b.stuck_bus;
}

// Covers every field of the spelled-out [[flash.window]] form, for the same reason as SameSpiPart.
// Base, size and ID address count too, so a part that was moved does not match until the caller
// adjusts the catalogue entry.
bool SameWindowPart(const LpcFlashConfig &a, const LpcFlashConfig &b) {
  return a.vendor == b.vendor && a.name == b.name && a.protocol == b.protocol && a.manufacturer == b.manufacturer &&
         a.device == b.device && a.base == b.base && a.size == b.size && a.id_address == b.id_address &&
         a.unlock1 == b.unlock1 && a.unlock2 == b.unlock2;
}

}  // namespace

std::string WriteBoardFile(const BoardConfig &config) {
  std::ostringstream out;
  out << "# tolvane-sim board file. Every part of the simulated world; `tolvane-sim board check FILE`\n"
         "# validates one, `tolvane-sim boot --board FILE` boots the driver on it.\n";
  // These keys have to come before the first table header: TOML has no way back to the top level
  // once a table is open.
  out << "name = " << Quote(config.name) << "\n";
  out << "description = " << Quote(config.description) << "\n";
  if (!config.image.empty()) out << "image = " << Quote(config.image) << "  # host image variant or path\n";

  const ProtocolArrivals &p = config.protocols;
  out << "\n# When each protocol appears: \"at-load\", \"after-entry\" (once the driver's entry has returned)\n"
         "# or \"never\".\n[protocols]\n";
  out << "dxe_services = " << (p.dxe_services ? "true" : "false") << "\n";
  out << "pointer_registration = \"" << ArrivalName(p.pointer_registration) << "\"\n";
  out << "pcd = \"" << ArrivalName(p.pcd) << "\"\n";
  out << "platform_settings = \"" << ArrivalName(p.platform_settings) << "\"\n";
  out << "hii = \"" << ArrivalName(p.hii) << "\"\n";
  out << "smm = \"" << ArrivalName(p.smm) << "\"\n";
  out << "smm_communication = \"" << ArrivalName(p.smm_communication) << "\"\n";
  out << "# \"never\": left to the lock sequence of `tolvane-sim s3`.\n";
  out << "dxe_smm_ready_to_lock = \"" << ArrivalName(p.dxe_smm_ready_to_lock) << "\"\n";
  out << "# The firmware's handler that locks SMM at DXE SMM ready-to-lock: \"first\" (registered before\n"
         "# the driver loads, as for a driver dispatched after the SMM IPL) or \"last\".\n";
  out << "smm_lock = \"" << (p.smm_lock_first ? "first" : "last") << "\"\n";
  out << "# The lock box handler's answer, once SMM is locked, to a save, update or set-attributes request\n"
         "# from code in SMM: \"carry-out\", or \"refuse\" as it refuses requests from outside SMM.\n";
  out << "smm_requests_after_lock = \"" << SmmRequestsAfterLockName(p.smm_requests_after_lock) << "\"\n";
  out << "# Its answer, before and after the lock, to a request from code in SMM whose buffer lies in SMRAM:\n"
         "# \"answer\", or \"ignore\" as OVMF's handler does (the status stays as the caller set it).\n";
  out << "smm_requests_in_smram = \"" << SmmRequestsInSmramName(p.smm_requests_in_smram) << "\"\n";

  out << "\n# The time-stamp counter, the virtual cost of each access, the ACPI PM timer.\n[timing]\n";
  out << "tsc_hz = " << config.timing.tsc_hz << "\n";
  out << "mmio_ns = " << config.timing.cost.mmio_ns << "\n";
  out << "io_ns = " << config.timing.cost.io_ns << "\n";
  out << "spin_ns = " << config.timing.cost.spin_ns << "\n";
  out << "pm_timer = " << (config.timing.pm_timer ? "true" : "false") << "\n";
  out << "pm_timer_base = " << Hex(config.timing.pm_timer_base, 4) << "\n";
  out << "pm_timer_count = " << Hex(config.timing.pm_timer_count, 6) << "\n";
  out << "tsc_table = " << (config.timing.tsc_table ? "true" : "false")
      << "  # the TSC frequency table is in the configuration table at load\n";

  out << "\n# LPC bridge 0:31.0 registers as the firmware before the driver left them.\n[lpc]\n";
  out << "acpi_base = " << Hex(config.acpi_base_register, 4) << "  # ABASE: 15:7 base, 1 decode enable\n";
  out << "spi_base = " << Hex(config.flash.spi_base_register, 8) << "  # SBASE: 31:9 base, 1 decode enable\n";
  // acpi_control reaches the file for this bridge kind only; for another kind its value is
  // dropped.
  if (config.lpc_kind == LpcKind::kIch9) {
    out << "bridge = \"ich9\"  # the ACPI block follows ABASE, enabled by ACPI_CNTL bit 7\n";
    out << "acpi_control = " << Hex(config.acpi_control, 2) << "\n";
  }

  // A board whose window is decoded gets no [pcie] table at all, and its pcie_nothing_reads value
  // is then not written.
  if (!config.pcie_window) {
    out << "\n# Nothing decodes the configuration window at 0xE0000000.\n[pcie]\nwindow = \"nothing\"\n";
    out << "nothing_reads = " << Hex(config.pcie_nothing_reads, 2) << "\n";
  }
  for (const NothingDecodesConfig &range : config.nothing_decodes) {
    out << "\n# Ports nothing decodes, answered without fault.\n[[nothing_decodes]]\n";
    out << "port = " << Hex(range.port, 4) << "\ncount = " << range.count << "\nreads = " << Hex(range.reads, 2)
        << "\n";
  }

  out << "\n[flash]\n";
  if (!config.flash.image_file.empty())
    out << "image = " << Quote(config.flash.image_file) << "  # mapped to end at 0xFFFFFFFF\n";
  out << "spi_mode = " << Hex(config.flash.spi_mode, 2) << "\n";
  out << "spi_clock_hz = " << config.flash.spi_clock_hz << "\n";
  out << "never_completes = " << (config.flash.never_completes ? "true" : "false") << "\n";
  // outside_reads is tied to a window size other than kFlashWindowSize; at that size neither key
  // is written. Both belong to [flash], so they must precede the [flash.spi] header.
  if (config.flash.window_size != kFlashWindowSize) {
    out << "window_size = " << Hex(config.flash.window_size) << "  # decoded below 4 GiB\n";
    out << "outside_reads = " << Hex(config.flash.outside_reads, 2) << "  # below it nothing decodes\n";
  }
  if (config.flash.spi_part) {
    const SpiFlashConfig &part = *config.flash.spi_part;
    out << "\n# The SPI part on the controller's chip select.\n[flash.spi]\n";
    bool catalogued = false;
    for (const SpiFlashConfig &known : SpiPartCatalogue())
      if (SameSpiPart(known, part)) catalogued = true;
    if (catalogued) {
      // The name alone stands for the whole part here, which holds because the match covered every
      // compared field. Vendor and size follow only as a TOML comment: 8388608 bytes show as 8192
      // KiB.
      out << "part = " << Quote(part.name) << "  # " << part.vendor << ", " << part.size / 1024 << " KiB\n";
    } else {
      out << "vendor = " << Quote(part.vendor) << "\nname = " << Quote(part.name) << "\n";
      out << "size = " << Hex(part.size) << "\n";
      out << "jedec_id = " << ByteList(part.jedec_id, 8, "  ") << "\n";
      out << "legacy_id = " << ByteList(part.legacy_id, 8, "  ") << "\n";
      if (part.stuck_bus) out << "stuck_bus = " << Hex(*part.stuck_bus, 2) << "\n";
    }
  }
  // density1 is looked at only when density0 is set; on its own it is not written. The unsigned()
  // conversions make the codes print as numbers, since a stream prints a byte-sized integer as a
  // character.
  if (config.flash.descriptor_density0) {
    out << "\n# A valid flash descriptor on the SPI part, with its components' density codes.\n"
           "[flash.descriptor]\n";
    out << "density0 = " << unsigned(*config.flash.descriptor_density0) << "\n";
    if (config.flash.descriptor_density1) out << "density1 = " << unsigned(*config.flash.descriptor_density1) << "\n";
  }
  for (const LpcFlashConfig &part : config.flash.window_parts) {
    out << "\n# An LPC or firmware hub part decoding in the flash window.\n[[flash.window]]\n";
    const LpcFlashConfig *catalogued = nullptr;
    for (const LpcFlashConfig &known : WindowPartCatalogue()) {
      if (SameWindowPart(known, part)) catalogued = &known;
      // A CFI part placed where the machine maps it.
      LpcFlashConfig placed = known;
      // The catalogue entry is copied and given this part's base and size, with its ID address at
      // the new base. A moved part therefore matches only if its own ID address equals its base
      // and all other fields agree.
      placed.base = part.base, placed.size = part.size, placed.id_address = part.base;
      // Only CFI parts may differ from the catalogue in place and size; a part with another
      // protocol must match exactly or be spelled out. The loop does not stop at a match, so a
      // later matching entry replaces an earlier one.
      if (known.protocol == LpcFlashProtocol::kCfiIntel && SameWindowPart(placed, part)) catalogued = &known;
    }
    if (catalogued != nullptr) {
      out << "part = " << Quote(part.name) << "  # " << part.vendor << "\n";
      // Compared with the unmodified catalogue entry, so an exact match writes the name alone. If
      // either base or size differs, both are written. The ID address needs no key, as the match
      // for a moved part already fixed it to the base.
      if (catalogued->base != part.base || catalogued->size != part.size)
        out << "base = " << Hex(part.base, 8) << "\nsize = " << Hex(part.size) << "\n";
      continue;
    }
    out << "vendor = " << Quote(part.vendor) << "\nname = " << Quote(part.name) << "\n";
    // Any protocol other than the two tested is written as "cfi", so a new protocol needs its own
    // branch here.
    out << "protocol = \"" << (part.protocol == LpcFlashProtocol::kJedec       ? "jedec"
                              : part.protocol == LpcFlashProtocol::kFirmwareHub ? "fwh"
                                                                                : "cfi")
        << "\"\n";
    out << "manufacturer = " << Hex(part.manufacturer, 2) << "\ndevice = " << Hex(part.device, 2) << "\n";
    out << "base = " << Hex(part.base, 8) << "\nsize = " << Hex(part.size) << "\n";
    out << "id_address = " << Hex(part.id_address, 8) << "\n";
    out << "unlock1 = " << Hex(part.unlock1, 8) << "\nunlock2 = " << Hex(part.unlock2, 8) << "\n";
  }

  if (config.version_table.present) {
    out << "\n# The version data table written into the flash window at 0xFFC42000.\n[version_table]\n";
    out << "firmware_version = " << Quote(config.version_table.firmware_version) << "\n";
    out << "product = " << Quote(config.version_table.product) << "\n";
    out << "code_base_version = " << Quote(config.version_table.code_base_version) << "\n";
  }

  for (const PciFunctionConfig &f : config.pci) {
    out << "\n[[pci]]\n";
    out << "address = \"" << f.address.ToString() << "\"\n";
    out << "name = " << Quote(f.name) << "\n";
    out << "kind = \"" << PciKindName(f.kind) << "\"\n";
    out << "vendor = " << Hex(f.vendor_id, 4) << "\ndevice = " << Hex(f.device_id, 4) << "\n";
    // A SATA function is described by mode and port lists in place of class and revision, which
    // are not written for it. Sub-class 0x06 becomes "ahci"; one without a name, such as 0x80, is
    // written as an unquoted number so that it is not lost.
    if (f.kind == PciKind::kSata) {
      std::string mode = f.sata.sub_class == 0x06   ? "\"ahci\""
                         : f.sata.sub_class == 0x04 ? "\"raid\""
                         : f.sata.sub_class == 0x01 ? "\"ide\""
                                                    : Hex(f.sata.sub_class, 2);
      out << "sata = { mode = " << mode << ", drives = " << PortList(f.sata.drives)
          << ", enabled_ports = " << PortList(f.sata.enabled_ports) << " }\n";
    } else {
      out << "class = " << Hex(f.class_code, 6) << "\nrevision = " << Hex(f.revision, 2) << "\n";
    }
    if (!f.registers.empty()) {
      out << "registers = [\n";
      // `width` counts bytes and each byte takes two hex digits, so a register of width 4 is
      // written with 8 digits.
      for (const PciRegisterConfig &reg : f.registers)
        out << "  { offset = " << Hex(reg.offset, 2) << ", width = " << reg.width << ", value = "
            << Hex(reg.value, int(2 * reg.width)) << " },\n";
      out << "]\n";
    }
  }

  for (const PcdEntryConfig &entry : config.pcd) {
    out << "\n[[pcd]]\n";
    out << "space = " << Quote(PcdSpaceName(entry.space)) << "\n";
    out << "token = " << Hex(entry.token, 8) << "\n";
    out << "type = \"" << PcdTypeKey(entry.type) << "\"\n";
    if (entry.type == PcdType::kPointer) {
      // This affects only how many bytes share a row, not the values. The token space picks the
      // row length, 6 or 16 for the two named spaces and 8 for any other.
      size_t per_line = entry.space == gSataTokenSpaceGuid ? 6 : entry.space == gIrqRoutingTokenSpaceGuid ? 16 : 8;
      out << "bytes = " << ByteList(entry.bytes, per_line, "  ") << "\n";
      // A max_size of 0 is expressed by leaving the key out.
      if (entry.max_size != 0) out << "max_size = " << entry.max_size << "\n";
    } else if (entry.type == PcdType::kBool) {
      out << "value = " << (entry.value != 0 ? "true" : "false") << "\n";
    } else {
      out << "value = " << Hex(entry.value) << "\n";
    }
    if (entry.refuse_writes) out << "refuse_writes = true\n";
  }

  if (!config.platform_settings.empty()) {
    out << "\n# Bytes of the platform settings block, by offset.\n[platform_settings]\n";
    // The offsets themselves are the keys, in decimal; TOML accepts a bare key made only of
    // digits.
    for (const auto &[offset, value] : config.platform_settings) out << offset << " = " << Hex(value, 2) << "\n";
  }

  out << "\n# Chipset service calls made before SMM is locked by `tolvane-sim s3`, as `tolvane-sim call`\n"
         "# takes them; after_lock: calls an SMM instance of the driver makes in SMM once it took the\n"
         "# table over, after ExitBootServices (program-subsystem-id only).\n[s3]\n";
  // Both keys are written even when their lists are empty, as []. The pairs hold pointers, so the
  // call lists are not copied, and std::pair deduces const char* for both names, which gives the
  // two elements the single type the braced list needs.
  for (auto [key, calls] : {std::pair{"before_lock", &config.before_lock}, std::pair{"after_lock", &config.after_lock}}) {
    out << key << " = [";
    for (size_t i = 0; i < calls->size(); ++i) out << (i ? ", " : "") << Quote((*calls)[i]);
    out << "]\n";
  }
  return out.str();
}

}  // namespace sim

// Boot report: the entry and its initialisers, the protocols on the image handle, the boot
// script's state, the pointer registrations and the configuration table entries the boot added.
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/driver_supported_efi_version.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/guest_memory.h"
#include "sim/s3/boot_script_decoder.h"
#include "tools/boot_script_view.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/session.h"

namespace tool {

namespace {

using nlohmann::json;

// ---- Entry and initialisers.

json CollectEntry(Session &session) {
  BootRun &run = *session.run;
  json steps = json::array();
  for (const sim::ImageStep &step : session.world.steps()) {
    // The world's step list can name other images too; only the steps of the image under report
    // are kept, in the order they were recorded.
    if (step.image != session.image.name()) continue;
    steps.push_back({{"name", step.name},
                     {"status", StatusName(step.status)},
                     {"start_ns", step.start_ns},
                     {"duration_ns", step.end_ns - step.start_ns}});
  }
  json late = json::array();
  for (const BootRun::Late &l : run.late()) late.push_back({{"protocol", l.what}, {"time_ns", l.time_ns}});
  // The entry's duration spans its start to its end in virtual time, so it includes the
  // initialisers that ran inside it.
  return {{"status", StatusName(run.entry_status())},
          {"duration_ns", run.entry_end_ns() - run.entry_start_ns()},
          {"initialisers", steps},
          {"late_protocols", late}};
}

void RenderEntry(std::ostream &out, const json &facts, const Style &style) {
  // A failed entry is marked as bad, while an initialiser that returns something other than
  // EFI_SUCCESS gets only a warning below.
  out << "  ImageEntryPoint returned "
      << style(facts["status"] == "EFI_SUCCESS" ? Style::kGood : Style::kBad, facts["status"].get<std::string>())
      << " after " << Us(facts["duration_ns"]) << " of virtual time\n";
  TextTable table("    ");
  table.AlignRight(2);
  table.AlignRight(3);
  for (const json &step : facts["initialisers"]) {
    std::string status = step["status"];
    table.Row({step["name"], style(status == "EFI_SUCCESS" ? Style::kGood : Style::kWarn, status),
               "+" + Us(step["start_ns"]), Us(step["duration_ns"])});
  }
  if (!table.empty()) {
    out << "  initialisers, in the order they ran (start, duration):\n";
    table.Print(out);
  }
  for (const json &late : facts["late_protocols"])
    out << "  after the entry the board installed the " << late["protocol"].get<std::string>() << " at "
        << Us(late["time_ns"]) << "\n";
}

// ---- Protocols on the image handle.

json CollectProtocols(Session &session) {
  json protocols = json::array();
  // Each protocol gets its name and GUID. Only the protocols handled below get further keys, since
  // their interface layout is known here; the others are listed without detail.
  for (const sim::ProtocolEntry &entry : session.world.firmware().ProtocolsOn(session.image.handle())) {
    json protocol = {{"name", sim::GuidName(entry.guid)}, {"guid", sim::GuidToString(entry.guid)}};
    if (entry.guid == gChipsetServicesProtocolGuid) {
      // The interface pointer comes from the driver. GuestObject gives null when it does not point
      // into simulated memory, so a bad pointer is reported by its value and never followed.
      auto *table = sim::GuestObject(session.world, static_cast<CHIPSET_SERVICES_PROTOCOL *>(entry.interface));
      if (table == nullptr) {
        protocol["interface_unreadable"] = Hex(reinterpret_cast<uint64_t>(entry.interface), 8);
        // The push at the end of the loop is skipped by the continue, so the entry has to be added
        // here or it would vanish from the report.
        protocols.push_back(protocol);
        continue;
      }
      // The function pointers are read as a plain array that starts 8 bytes into the table. With
      // 8-byte pointers, slot 1 lies at offset 8 and slot 13 at offset 104. A change to the
      // table's layout must be followed here and in the loop's bound.
      auto *slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(table) + 8);
      json filled = json::array();
      // Slots are numbered from 1 in the report, hence i + 1; a null slot is left out, so gaps in
      // the list show which ones the driver did not fill.
      for (int i = 0; i < 13; ++i)
        if (slots[i] != nullptr) filled.push_back(i + 1);
      protocol["size"] = table->Size;
      protocol["slots"] = filled;
    } else if (entry.guid == gEfiDriverSupportedEfiVersionProtocolGuid) {
      if (auto *version = sim::GuestObject(session.world,
                                      static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *>(entry.interface)))
        protocol["firmware_version"] = Hex(version->FirmwareVersion, 8);
      else
        protocol["interface_unreadable"] = Hex(reinterpret_cast<uint64_t>(entry.interface), 8);
    } else if (entry.guid == gEfiComponentNameProtocolGuid || entry.guid == gEfiComponentName2ProtocolGuid) {
      // Both component name protocols are read through one struct, which works because their
      // members are laid out alike. They differ in the format of the language codes.
      auto *name = sim::GuestObject(session.world, static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(entry.interface));
      if (name == nullptr) {
        protocol["interface_unreadable"] = Hex(reinterpret_cast<uint64_t>(entry.interface), 8);
        protocols.push_back(protocol);
        continue;
      }
      // An unreadable language string becomes an empty one, so the protocol is still listed.
      std::string languages = sim::GuestString(session.world, name->SupportedLanguages).value_or("");
      protocol["languages"] = languages;
      // The driver is asked for its name in its first language: "en;fr" gives "en". Without a ';'
      // find returns npos and the whole string is taken.
      std::string first = languages.substr(0, languages.find(';'));
      CHAR16 *driver_name = nullptr;
      // This calls the driver's own function while the report is being made. The order of the
      // tests matters: the pointer must be known to lie in guest code before it is called, and
      // driver_name is looked at only after EFI_SUCCESS. `first` must outlive the call, because
      // the driver gets a pointer into it.
      if (sim::InGuestCode(session.world, reinterpret_cast<const void *>(name->GetDriverName)) &&
          name->GetDriverName(name, const_cast<CHAR8 *>(first.c_str()), &driver_name) == EFI_SUCCESS) {
        if (std::optional<std::u16string> text = sim::GuestString(session.world, reinterpret_cast<char16_t *>(driver_name)))
          protocol["driver_name"] = Utf8(*text);
      }
    }
    protocols.push_back(protocol);
  }
  // The optional keys are handled in one pass after the loop, so that entries pushed early, before
  // a continue, are covered as well.
  for (json &protocol : protocols)
    protocol = Keyed(protocol, {"interface_unreadable", "size", "slots", "firmware_version", "languages", "driver_name"});
  return {{"handle", Hex(reinterpret_cast<uint64_t>(session.image.handle()))}, {"protocols", protocols}};
}

void RenderProtocols(std::ostream &out, const json &facts, const Style &style) {
  TextTable table;
  for (const json &p : facts["protocols"]) {
    std::string detail;
    // CollectProtocols fills the detail of at most one kind of protocol, so the branches do not
    // compete. The unreadable case comes first because nothing else is known about such an
    // interface, and a protocol with no detail gets an empty last cell.
    if (Has(p, "interface_unreadable")) {
      detail = style(Style::kBad, "interface at " + p["interface_unreadable"].get<std::string>() +
                                      " lies outside simulated memory");
    } else if (Has(p, "slots")) {
      detail = "Size " + std::to_string(p["size"].get<unsigned>()) + " bytes, slots";
      for (const json &slot : p["slots"]) detail += " " + std::to_string(slot.get<int>());
    } else if (Has(p, "firmware_version")) {
      detail = "FirmwareVersion " + p["firmware_version"].get<std::string>();
    } else if (Has(p, "languages")) {
      detail = "languages \"" + p["languages"].get<std::string>() + "\"";
      if (Has(p, "driver_name")) detail += ", name \"" + p["driver_name"].get<std::string>() + "\"";
    }
    table.Row({p["name"], style(Style::kDim, p["guid"]), detail});
  }
  table.Print(out);
}

// ---- Boot script state.

json CollectBootScriptState(Session &session);

// CollectBootScriptState returns early with only a null address and a reason. This wrapper adds
// the records and the flag in those cases, so the section has the same keys whichever way the
// collection ended. The section must therefore be registered with this function and not with the
// inner one.
json CollectBootScript(Session &session) {
  json facts = CollectBootScriptState(session);
  if (!facts.contains("records")) facts["records"] = json::array();
  if (!facts.contains("table_unreadable")) facts["table_unreadable"] = false;
  return Keyed(facts, {"state_address", "reason", "table_address", "used_length", "page_count", "locked", "in_smram"});
}

json CollectBootScriptState(Session &session) {
  const sim::PcdDatabase *pcd = session.world.Find<sim::PcdDatabase>();
  if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE))
    return {{"state_address", nullptr}, {"reason", "the board's configuration database has no state token"}};
  // The token holds the address of the state record as a 64-bit number. Zero means that none has
  // been made yet, which is told apart from an address that cannot be read.
  uint64_t address = pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE);
  if (address == 0) return {{"state_address", nullptr}, {"reason", "no driver has created the state record"}};
  const auto *state = sim::GuestObject<const BootScriptState>(session.world, address);
  if (state == nullptr)
    return {{"state_address", nullptr},
            {"reason", "the state token holds " + Hex(address, 8) + ", which points at no simulated memory"}};
  json facts = {{"state_address", Hex(address, 8)},
                {"table_address", Hex(state->TableAddress, 8)},
                {"used_length", state->UsedLength},
                {"page_count", state->PageCount},
                {"locked", state->Locked != 0},
                {"in_smram", state->InSmram != 0}};
  json records = json::array();
  // UsedLength is taken not to count the terminator, so room for one is added to what is read. The
  // length is widened to 64 bits before the addition, so a large value cannot wrap in 32 bits.
  uint64_t shown = uint64_t(state->UsedLength) + sizeof(BOOT_SCRIPT_TERMINATE);
  // There are three outcomes. A zero table address leaves the records empty and is not an error; a
  // table that does not lie wholly in simulated memory, terminator included, is flagged and not
  // decoded; any other is decoded in place. A closed script is not required, because records may
  // still be added after the boot.
  if (state->TableAddress != 0 && !sim::InGuestMemory(session.world, state->TableAddress, shown))
    facts["table_unreadable"] = true;
  else if (state->TableAddress != 0)
    records = BootScriptJson(sim::DecodeBootScript(reinterpret_cast<const uint8_t *>(state->TableAddress), shown,
                                                   {.require_closed = false}));
  facts["records"] = records;
  return facts;
}

void RenderBootScriptState(std::ostream &out, const json &facts, const Style &style) {
  // The other state keys carry no values in this case, so the function must return before it
  // converts any of them.
  if (facts["state_address"].is_null()) {
    out << "  no boot script: " << facts["reason"].get<std::string>() << "\n";
    return;
  }
  out << "  state record at " << facts["state_address"].get<std::string>() << ": ";
  // Addresses are stored as text, so "no table" is tested by comparing with zero formatted the
  // same way. The width of 8 must match the one CollectBootScriptState uses for table_address.
  if (facts["table_address"] == Hex(0, 8) && facts["locked"].get<bool>()) {
    // Only ready-to-lock locks the table, and the boot does not signal it: it came before the driver.
    out << style(Style::kWarn, "closed and locked at load") << ": DXE SMM ready-to-lock was already installed, "
        << "so there is no table and every record is refused\n";
  } else if (facts["table_address"] == Hex(0, 8)) {
    out << "no table yet (the first record allocates it)\n";
  } else if (facts["table_unreadable"].get<bool>()) {
    out << style(Style::kBad, "table at " + facts["table_address"].get<std::string>() + " with " +
                                  std::to_string(facts["used_length"].get<unsigned>()) +
                                  " bytes used lies outside simulated memory")
        << "\n";
  } else {
    // The page count is turned into bytes at 4096 a page: 3 pages make 12288 bytes. It is read as
    // 64 bits before the multiplication, so that the product does not overflow.
    out << "table at " << facts["table_address"].get<std::string>() << ", " << facts["used_length"].get<unsigned>()
        << " bytes used of " << facts["page_count"].get<unsigned>() << " pages ("
        << Size(facts["page_count"].get<uint64_t>() * 4096) << "), "
        << (facts["locked"].get<bool>() ? style(Style::kWarn, "locked at load") : "open")
        << (facts["in_smram"].get<bool>() ? ", taken over in SMRAM" : "") << "\n";
  }
  if (!facts["records"].empty()) RenderBootScript(out, facts["records"], style);
}

// ---- Pointer registrations.

json CollectPointerRegistrations(Session &session) {
  auto *registration = session.world.Find<sim::PointerRegistrationProtocol>();
  // A board without the object and one whose object was not installed give the same "installed"
  // value, so the renderer needs only one test.
  if (registration == nullptr) return {{"installed", false}, {"calls", json::array()}};
  json calls = json::array();
  for (const auto &call : registration->calls()) {
    calls.push_back({{"call", call.deregister ? "deregister" : "register"},
                     {"address", Hex(call.address, 12)},
                     {"symbol", SymbolOf(session.image, call.address)},
                     {"time_ns", call.time_ns}});
  }
  return {{"installed", registration->installed()}, {"calls", calls}};
}

void RenderPointerRegistrations(std::ostream &out, const json &facts, const Style &style) {
  if (!facts["installed"].get<bool>()) {
    out << "  the board has no pointer registration protocol\n";
    return;
  }
  out << "  " << facts["calls"].size() << (facts["calls"].size() == 1 ? " call" : " calls");
  if (facts["calls"].empty()) out << " (the protocol was not there when the driver registered)";
  out << "\n";
  // Array elements registered one by one are shown as one line per array.
  struct Group {
    // first and last hold index text, not numbers. For a call without an index, first holds the
    // whole symbol and last stays empty.
    std::string call, first, last;
    size_t count = 0;
  };
  // A vector is used instead of a map so that the groups stay in the order in which the driver
  // first made each kind of call.
  std::vector<std::pair<std::string, Group>> groups;
  for (const json &call : facts["calls"]) {
    // base is set from symbol in the same declaration, so symbol has to come first. A symbol
    // without brackets keeps base equal to itself and leaves index empty.
    std::string symbol = call["symbol"], base = symbol, index;
    size_t open = symbol.find('['), close = symbol.find(']');
    if (open != std::string::npos && close != std::string::npos) {
      // The index is cut out so that the elements of an array share a base: "mTable[3].Ptr" gives
      // the base "mTable[].Ptr" and the index "3".
      base = symbol.substr(0, open) + "[]" + symbol.substr(close + 1);
      index = symbol.substr(open + 1, close - open - 1);
    }
    // The call's name is part of the key, so registering and deregistering the same array stay on
    // separate lines.
    std::string key = call["call"].get<std::string>() + " " + base;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return g.first == key; });
    // A symbol without an index always starts a new group, so a pointer registered twice is shown
    // on two lines and not merged.
    if (it == groups.end() || index.empty()) {
      groups.push_back({key, Group{call["call"], index.empty() ? symbol : index, index, 1}});
      continue;
    }
    // last is overwritten by each further call, so the range runs from the first index registered
    // to the most recent one. Calls with indices 0, 1 and 2 end as first "0", last "2", count 3.
    it->second.last = index;
    ++it->second.count;
  }
  TextTable table("    ");
  table.AlignRight(2);
  for (const auto &[key, group] : groups) {
    // The key is split at its first space, which follows the call's name; the names used contain
    // no space, so the rest is the base.
    std::string what = key.substr(key.find(' ') + 1);
    // The range goes back between the empty brackets: "mTable[].Ptr" with three calls becomes
    // "mTable[0..2].Ptr", shown with "x3". A single call gives just its index, as in
    // "mTable[0].Ptr".
    if (size_t open = what.find("[]"); open != std::string::npos)
      what = what.substr(0, open) + "[" + group.first + (group.count > 1 ? ".." + group.last : "") + "]" +
             what.substr(open + 2);
    table.Row({group.call, what, group.count > 1 ? "x" + std::to_string(group.count) : ""});
  }
  table.Print(out);
}

// ---- Configuration table.

json CollectConfigurationTable(Session &session) {
  json added = json::array();
  const auto &before = session.run->configuration_before();
  for (const EFI_CONFIGURATION_TABLE &entry : session.world.firmware().configuration_table()) {
    bool existed = false;
    // Entries are matched by GUID alone, against the table as it was before the boot. An entry
    // that was already there but now points elsewhere does not count as added.
    for (const EFI_CONFIGURATION_TABLE &old : before) existed = existed || old.VendorGuid == entry.VendorGuid;
    if (existed) continue;
    json item = {{"name", sim::GuidName(entry.VendorGuid)},
                 {"guid", sim::GuidToString(entry.VendorGuid)},
                 {"table", Hex(reinterpret_cast<uint64_t>(entry.VendorTable), 8)}};
    // Only this table's content is known to be a 64-bit frequency. The range is checked before the
    // copy, and memcpy makes no demand on the pointer's alignment.
    if (entry.VendorGuid == gTscFrequencyTableGuid && sim::InGuestMemory(session.world, entry.VendorTable, sizeof(uint64_t))) {
      uint64_t hz = 0;
      std::memcpy(&hz, entry.VendorTable, sizeof hz);
      item["value_hz"] = hz;
    }
    added.push_back(Keyed(item, {"value_hz"}));
  }
  // The number of earlier entries is kept as a count only; the entries themselves are not listed.
  return {{"entries_before", before.size()}, {"added", added}};
}

void RenderConfigurationTable(std::ostream &out, const json &facts, const Style &style) {
  if (facts["added"].empty()) out << "  the boot added no entry\n";
  TextTable table;
  for (const json &entry : facts["added"]) {
    std::string value = Has(entry, "value_hz") ? "holds " + Hz(entry["value_hz"]) : "";
    table.Row({entry["name"], style(Style::kDim, entry["guid"]), "at " + entry["table"].get<std::string>(), value});
  }
  table.Print(out);
}

const SectionRegistrar kEntry(10, "Entry", "entry", &CollectEntry, &RenderEntry);
const SectionRegistrar kProtocols(12, "Protocols on the image handle", "protocols", &CollectProtocols,
                                  &RenderProtocols);
// The collector here is the wrapper, which completes the facts, while the renderer is the one
// named after the state. RenderBootScriptState reads "records" directly, so it depends on the
// wrapper having run.
const SectionRegistrar kBootScript(16, "Boot script", "boot_script", &CollectBootScript, &RenderBootScriptState);
const SectionRegistrar kRegistrations(18, "Pointer registrations", "pointer_registrations",
                                      &CollectPointerRegistrations, &RenderPointerRegistrations);
const SectionRegistrar kConfiguration(20, "Configuration table entries added", "configuration_table",
                                      &CollectConfigurationTable, &RenderConfigurationTable);

}  // namespace

}  // namespace tool

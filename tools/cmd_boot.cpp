// tolvane-sim boot: the driver's entry on a board, every section of the report, then the unload
// and what it removed and what stayed.
#include <algorithm>
#include <iostream>

#include "platform/guids.h"
#include "sim/firmware/hii_database.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/escape.h"
#include "tools/commands.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/session.h"

namespace tool {

namespace {

using nlohmann::json;

// Unload compares the firmware's state before and after the image's Unload handler and sorts what
// it finds into two lists, removed and stayed. Protocols, registration calls and events are
// recorded first, because nothing could tell afterwards what the handler took away. Configuration
// tables are compared with the state BootRun kept, while HII lists, pages and pool blocks are
// simply whatever the image still owns at the end.
json Unload(BootRun &run) {
  sim::World &world = run.world();
  sim::LoadedImage &image = run.image();
  sim::Firmware &firmware = world.firmware();

  std::vector<sim::ProtocolEntry> before = firmware.ProtocolsOn(image.handle());
  // May be null when the world has no such protocol; both uses below check for that.
  auto *registration = world.Find<sim::PointerRegistrationProtocol>();
  size_t calls_before = registration != nullptr ? registration->calls().size() : 0;
  // Counts the events owned under the image's name at the moment of the call, so the same lambda
  // serves before and after the handler runs.
  auto image_events = [&] {
    size_t count = 0;
    for (EFI_EVENT event : firmware.EventHandles())
      if (const sim::EventRecord *record = firmware.FindEvent(event); record != nullptr && record->owner == image.name())
        ++count;
    return count;
  };
  size_t events_before = image_events();
  EFI_STATUS status = image.Unload();

  json removed = json::array(), stayed = json::array();
  // The handle itself may be gone after the unload, so its protocols are asked for only if it
  // still exists; otherwise the list is empty and every earlier protocol counts as removed.
  std::vector<sim::ProtocolEntry> after =
      firmware.HandleExists(image.handle()) ? firmware.ProtocolsOn(image.handle()) : std::vector<sim::ProtocolEntry>{};
  for (const sim::ProtocolEntry &entry : before) {
    bool left = std::any_of(after.begin(), after.end(), [&](const auto &e) { return e.guid == entry.guid; });
    (left ? stayed : removed).push_back(sim::GuidName(entry.guid) + " on the image handle");
  }
  if (registration != nullptr) {
    // Starting at the earlier call count skips registrations and deregistrations made during the
    // boot, so only what the handler itself deregistered is listed.
    for (size_t i = calls_before; i < registration->calls().size(); ++i)
      if (registration->calls()[i].deregister)
        removed.push_back("pointer registration of " + SymbolOf(image, registration->calls()[i].address));
  }
  // The min keeps the unsigned subtraction from wrapping if the handler leaves more events than it
  // found. With 3 before and 1 after, this reports 2 closed and the next check reports 1 still
  // open; with 1 before and 2 after, closed is 0.
  if (size_t closed = events_before - std::min(events_before, image_events()); closed != 0)
    removed.push_back(std::to_string(closed) + (closed == 1 ? " event" : " events") + " of the image, closed");
  if (size_t open = image_events(); open != 0)
    stayed.push_back(std::to_string(open) + (open == 1 ? " event" : " events") + " of the image, still open");
  // Entries are matched by GUID alone, so a table that was there before and now points at other
  // data is not listed.
  for (const EFI_CONFIGURATION_TABLE &entry : firmware.configuration_table()) {
    bool existed = false;
    for (const EFI_CONFIGURATION_TABLE &old : run.configuration_before()) existed = existed || old.VendorGuid == entry.VendorGuid;
    if (!existed) stayed.push_back(sim::GuidName(entry.VendorGuid) + " configuration table entry");
  }
  if (auto *hii = world.Find<sim::HiiDatabase>()) {
    for (EFI_HII_HANDLE handle : hii->Handles()) {
      const sim::HiiPackageListRecord *record = hii->Find(handle);
      if (record->owner == image.name())
        stayed.push_back("HII package list " + sim::GuidToString(record->contents.guid));
    }
  }
  uint64_t pages = 0;
  for (const sim::PageRange &range : firmware.memory().LivePages(image.name())) pages += range.pages;
  // A firmware page is 4096 bytes, so 3 pages are passed to Size as 12288.
  if (pages != 0) stayed.push_back(std::to_string(pages) + " pages of firmware memory (" + Size(pages * 4096) + ")");
  size_t blocks = firmware.memory().LivePool(image.name()).size();
  if (blocks != 0) stayed.push_back(std::to_string(blocks) + (blocks == 1 ? " pool block" : " pool blocks"));
  return {{"status", StatusName(status)}, {"removed", removed}, {"stayed", stayed}};
}

// Expects facts that have been through TextFacts, since it writes the strings out as they are. The
// status arrives as a name, which is why success is tested against the text EFI_SUCCESS.
void RenderUnload(std::ostream &out, const json &facts, const Style &style) {
  Heading(out, style, "Unload");
  std::string status = facts["status"];
  out << "  the Unload handler returned " << style(status == "EFI_SUCCESS" ? Style::kGood : Style::kBad, status) << "\n";
  out << "  removed:" << (facts["removed"].empty() ? " nothing" : "") << "\n";
  for (const json &item : facts["removed"]) out << "    " << item.get<std::string>() << "\n";
  out << "  stayed:" << (facts["stayed"].empty() ? " nothing" : "") << "\n";
  for (const json &item : facts["stayed"]) out << "    " << item.get<std::string>() << "\n";
}

}  // namespace

int CmdBoot(const std::string &board_file, const Output &output) {
  std::optional<BoardChoice> board = ChooseBoard(board_file, std::cerr);
  if (!board) return kExitUsage;
  BootRun run(*board);
  Session session{run.world(), run.image(), &run};
  std::vector<Section> sections = Sections();
  // The sections must be collected before Unload runs, because it changes the state they describe.
  std::vector<CollectedSection> collected = CollectSections(session, sections);
  json unload = Unload(run);
  // Evaluated after the unload so that guest errors raised by the handler count too. The status
  // the handler returned is reported but does not enter the exit code.
  bool failed = EFI_ERROR(run.entry_status()) || !run.world().guest_errors().empty();

  if (output.json) {
    json document = {{"board", {{"name", board->config.name}, {"file", BoardFileJson(board->file)}}},
                     {"image", sim::BoardImagePath(board->config)},
                     {"entry_status", StatusName(run.entry_status())},
                     {"virtual_time_ns", run.world().clock().NowNs()}};
    json all = json::object();
    for (const CollectedSection &c : collected) all[c.section->key] = c.facts;
    document["sections"] = all;
    document["unload"] = unload;
    document["guest_errors"] = GuestErrors(run.world());
    document["ok"] = !failed;
    PrintJson(document);
    return failed ? kExitFailure : kExitOk;
  }

  const Style &style = output.style;
  std::cout << style(Style::kHeading, "tolvane-sim boot") << " on the " << sim::EscapeText(board->Label());
  if (!board->config.description.empty()) std::cout << ": " << sim::EscapeText(board->config.description);
  std::cout << "\n";
  for (CollectedSection &c : collected) {
    // Escaped in place, which is fine here because the JSON branch, which needs the raw facts, has
    // already returned.
    c.facts = TextFacts(c.facts);
    RenderSection(std::cout, c, style);
  }
  RenderUnload(std::cout, TextFacts(unload), style);
  PrintGuestErrors(std::cout, run.world(), style);
  return failed ? kExitFailure : kExitOk;
}

// Lists each error separately, without the folding PrintGuestErrors does, and gives an empty array
// when there are none.
json GuestErrors(const sim::World &world) {
  json errors = json::array();
  for (const sim::GuestErrorRecord &e : world.guest_errors())
    errors.push_back({{"time_ns", e.time_ns}, {"source", e.source}, {"message", e.message}});
  return errors;
}

void PrintGuestErrors(std::ostream &out, const sim::World &world, const Style &style) {
  if (world.guest_errors().empty()) return;
  Heading(out, style, "Faults of the driver");
  // A fault the driver repeats back to back (a poll of a port nothing decodes) is one line with its
  // count and the time of the last one.
  const std::vector<sim::GuestErrorRecord> &errors = world.guest_errors();
  // The loop has no increment of its own: i jumps to the end of each run. Errors A, A, A, B give
  // two lines, the first marked as 3 times in a row, while A, B, A gives three, since only
  // neighbours with equal source and message are joined.
  for (size_t i = 0; i < errors.size();) {
    const sim::GuestErrorRecord &e = errors[i];
    size_t end = i + 1;
    while (end < errors.size() && errors[end].source == e.source && errors[end].message == e.message) ++end;
    out << "  " << style(Style::kBad, "+" + Us(e.time_ns)) << "  " << sim::EscapeText(e.source) << ": "
        << sim::EscapeText(e.message);
    if (end - i > 1) out << " (" << end - i << " times in a row, the last at +" << Us(errors[end - 1].time_ns) << ")";
    out << "\n";
    i = end;
  }
}

// Walks objects and arrays recursively and returns a copy in which every string value is escaped
// for the terminal. Object keys, numbers, booleans and nulls pass through unchanged.
json TextFacts(const json &facts) {
  if (facts.is_string()) return sim::EscapeText(facts.get<std::string>());
  if (!facts.is_structured()) return facts;
  json escaped = facts;
  // The value is a reference into the copy, so assigning to it replaces the element there.
  for (auto &[key, value] : escaped.items()) value = TextFacts(value);
  return escaped;
}

// The replace handler substitutes invalid UTF-8 in a string, where the library's default would
// throw in the middle of the command.
void PrintJson(const json &document) {
  std::cout << document.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace tool

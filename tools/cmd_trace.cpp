// tolvane-sim trace and timeline: every hardware access of a boot, one a line or as a Chrome
// trace-event file.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "sim/chipset/trace_text.h"
#include "sim/escape.h"
#include "sim/number_text.h"
#include "tools/commands.h"
#include "tools/output.h"
#include "tools/s3_cycle.h"
#include "tools/session.h"

namespace tool {

namespace {

using nlohmann::json;

struct AddressRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::string device;  // a device name instead of a range
};

// "0xFED01000-0xFED011FF", "0xFED01000+0x200", "0x408", "spi"; several separated by commas.
std::optional<std::vector<AddressRange>> ParseFilter(const std::string &filter, std::string &error) {
  std::vector<AddressRange> ranges;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t comma = filter.find(',', start);
    parts.push_back(filter.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  for (const std::string &part : parts) {
    AddressRange range;
    size_t dash = part.find('-'), plus = part.find('+');
    std::optional<uint64_t> a, b;
    if (dash != std::string::npos && (a = sim::ParseUnsigned(part.substr(0, dash))) &&
        (b = sim::ParseUnsigned(part.substr(dash + 1)))) {
      if (*a > *b) {
        error = "\"" + sim::EscapeText(part) + "\" is a reversed range: its start " + Hex(*a) + " lies above its end " + Hex(*b);
        return std::nullopt;
      }
      range.first = *a, range.last = *b;
    } else if (plus != std::string::npos && (a = sim::ParseUnsigned(part.substr(0, plus))) &&
               (b = sim::ParseUnsigned(part.substr(plus + 1)))) {
      if (*b == 0 || *b - 1 > UINT64_MAX - *a) {
        error = "\"" + sim::EscapeText(part) + "\": " + (*b == 0 ? std::string("a range of size 0 holds no address")
                                                : "the range runs past the top of the 64-bit address space");
        return std::nullopt;
      }
      range.first = *a, range.last = *a + (*b - 1);
    } else if ((a = sim::ParseUnsigned(part))) {
      range.first = range.last = *a;
    } else if (!part.empty() && !std::isdigit(static_cast<unsigned char>(part[0])) && part[0] != '-' &&
               part[0] != '+') {
      // What does not start as a number does is a device name, whatever else it holds: the
      // simulator's own names have dashes ("acpi-pm-timer"), a board's may have more.
      range.device = part;
    } else {
      error = "\"" + sim::EscapeText(part) + "\" is not START-END, START+SIZE, an address or a device name (numbers are decimal "
              "or 0x hexadecimal, 0 to " + Hex(UINT64_MAX) + ")";
      return std::nullopt;
    }
    ranges.push_back(range);
  }
  if (ranges.empty()) {
    error = "the filter is empty";
    return std::nullopt;
  }
  return ranges;
}

bool Selected(const std::vector<AddressRange> &ranges, const sim::Access &access) {
  if (ranges.empty()) return true;
  for (const AddressRange &r : ranges) {
    if (!r.device.empty() ? access.device == r.device : access.address >= r.first && access.address <= r.last)
      return true;
  }
  return false;
}

std::string AccessName(const sim::Access &a) {
  std::string name = a.device.empty() ? "(nothing)" : a.device;
  if (!a.reg.empty()) name += " " + a.reg;
  return name;
}

// The parts of a trace entry the filter selects: the entry itself when it is one access or a run
// on one address, else each stretch of the run's addresses that lies in the ranges, as a run.
std::vector<sim::Access> SelectedParts(const std::vector<AddressRange> &ranges, const sim::Access &entry) {
  if (ranges.empty() || entry.stride == 0) return Selected(ranges, entry) ? std::vector<sim::Access>{entry} : std::vector<sim::Access>{};
  std::vector<sim::Access> parts;
  for (uint64_t i = 0; i < entry.count;) {
    if (!Selected(ranges, entry.At(i))) {
      ++i;
      continue;
    }
    uint64_t first = i;
    while (i < entry.count && Selected(ranges, entry.At(i))) ++i;
    sim::Access part = entry.At(first);
    part.count = i - first;
    part.stride = part.count > 1 ? entry.stride : 0;
    part.interval_ns = part.count > 1 ? entry.interval_ns : 0;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

int CmdTrace(const std::string &board_file, const std::string &filter, bool s3, bool golden, const Output &output) {
  std::vector<AddressRange> ranges;
  if (!filter.empty()) {
    std::string error;
    auto parsed = ParseFilter(filter, error);
    if (!parsed) {
      std::cerr << "tolvane-sim trace: --filter: " << error << "\n";
      return kExitUsage;
    }
    ranges = std::move(*parsed);
  }
  std::optional<BoardChoice> board = ChooseBoard(board_file, std::cerr);
  if (!board) return kExitUsage;
  std::optional<S3Calls> calls;
  if (s3 && !(calls = BoardS3Calls(board->config, board->Label(), "trace --s3"))) return kExitUsage;
  BootRun run(*board);
  bool failed = EFI_ERROR(run.entry_status());
  size_t first = 0;
  if (s3) {
    first = run.world().trace().Mark();
    failed = !RunS3Cycle(run.world(), *calls, "none")["ok"].get<bool>() || failed;
  }
  failed = failed || !run.world().guest_errors().empty();
  // The entries as the trace keeps them: a run stays one entry, however many accesses it holds.
  const std::vector<sim::Access> &all = run.world().trace().entries();
  std::vector<sim::Access> entries(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  if (golden) {
    // The board by its name, not its file, so the text does not depend on where the file lies.
    std::cout << "# tolvane-sim trace" << (s3 ? " --s3" : "") << " on the board " << sim::EscapeText(board->config.name) << "\n"
              << sim::TraceText(entries);
    PrintGuestErrors(std::cout, run.world(), Style(false));
    return failed ? kExitFailure : kExitOk;
  }
  // A device name is known only once the boot has run: it names a device some access went to.
  std::set<std::string> devices;
  for (const sim::Access &a : entries)
    if (!a.device.empty()) devices.insert(a.device);
  // A device whose name holds a comma is named by the whole filter.
  if (devices.count(filter) != 0) ranges = {AddressRange{.device = filter}};
  for (const AddressRange &r : ranges) {
    if (r.device.empty() || devices.count(r.device) != 0) continue;
    std::string known;
    for (const std::string &name : devices) known += (known.empty() ? "" : ", ") + sim::EscapeText(name);
    std::cerr << "tolvane-sim trace: --filter: \"" << sim::EscapeText(r.device)
              << "\" names no device this boot accessed; those are: " << known << "\n";
    return kExitUsage;
  }
  const Style &style = output.style;
  uint64_t shown = 0, total = 0;
  for (const sim::Access &entry : entries) total += entry.count;
  for (const sim::Access &entry : entries) {
    for (const sim::Access &a : SelectedParts(ranges, entry)) {
      shown += a.count;
      char line[200];
      std::string kind = std::string(a.IsRead() ? "read" : "write") + std::to_string(8u * a.width);
      std::string address = a.space == sim::AddressSpace::kIo ? "io " + Hex(a.address, 4) : Hex(a.address, 8);
      std::snprintf(line, sizeof line, "%16s  %-7s  %-13s %-12s  ", Us(a.time_ns).c_str(), kind.c_str(),
                    address.c_str(), Hex(a.value, 2 * a.width).c_str());
      std::cout << line << style(a.device.empty() ? Style::kBad : Style::kDim, AccessName(a));
      // A run is one line: the first access, then how many there are and how they go on.
      if (a.IsRun()) std::cout << "  " << sim::RunText(a);
      std::cout << "\n";
    }
  }
  std::cout << shown << " of " << total << " accesses, " << Us(run.world().clock().NowNs()) << " of virtual time\n";
  PrintGuestErrors(std::cout, run.world(), style);
  return failed ? kExitFailure : kExitOk;
}

int CmdTimeline(const std::string &board_file, const std::string &file) {
  std::optional<BoardChoice> board = ChooseBoard(board_file, std::cerr);
  if (!board) return kExitUsage;
  BootRun run(*board);
  sim::World &world = run.world();
  constexpr int kPid = 1, kDriverThread = 1, kOtherThread = 2;
  auto us = [](uint64_t ns) { return double(ns) / 1000.0; };

  struct Span {
    std::string name, category;
    uint64_t start, end;
  };
  std::vector<Span> spans = {{"ImageEntryPoint", "entry", run.entry_start_ns(), run.entry_end_ns()}};
  for (const sim::TimeSpan &s : world.trace().spans()) spans.push_back({s.name, s.category, s.start_ns, s.end_ns});
  // Outer spans first where they start together, so the viewer nests them.
  std::stable_sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });

  json events = json::array();
  // Every event names its thread; the viewers ignore it on the process name.
  events.push_back({{"ph", "M"}, {"pid", kPid}, {"tid", kDriverThread}, {"name", "process_name"}, {"args", {{"name", "tolvane-sim " + board->Label()}}}});
  events.push_back({{"ph", "M"}, {"pid", kPid}, {"tid", kDriverThread}, {"name", "thread_name"}, {"args", {{"name", "driver"}}}});
  events.push_back({{"ph", "M"}, {"pid", kPid}, {"tid", kOtherThread}, {"name", "thread_name"}, {"args", {{"name", "board"}}}});
  // A span goes on the driver's track when it nests in the spans open there; one that would
  // overlap them partly goes on the board's track.
  std::vector<const Span *> open;
  for (const Span &s : spans) {
    while (!open.empty() && open.back()->end <= s.start) open.pop_back();
    bool nests = open.empty() || s.end <= open.back()->end;
    int tid = nests ? kDriverThread : kOtherThread;
    if (nests) open.push_back(&s);
    events.push_back({{"ph", "X"}, {"pid", kPid}, {"tid", tid}, {"name", s.name}, {"cat", s.category},
                      {"ts", us(s.start)}, {"dur", us(s.end - s.start)}});
  }
  // One instant per access, or per run of accesses with its count, stride and interval.
  for (const sim::Access &a : world.trace().entries()) {
    json args = {{"kind", a.IsRead() ? "read" : "write"}, {"width", 8 * a.width},
                 {"address", Hex(a.address, a.space == sim::AddressSpace::kIo ? 4 : 8)},
                 {"value", Hex(a.value, 2 * a.width)}, {"count", a.count}, {"stride", a.stride},
                 {"interval_ns", a.interval_ns}};
    events.push_back({{"ph", "i"}, {"s", "t"}, {"pid", kPid}, {"tid", kDriverThread}, {"name", AccessName(a)},
                      {"cat", "access"}, {"ts", us(a.time_ns)}, {"args", args}});
  }
  for (const BootRun::Late &late : run.late())
    events.push_back({{"ph", "i"}, {"s", "g"}, {"pid", kPid}, {"tid", kOtherThread}, {"name", late.what + " installed"},
                      {"cat", "board"}, {"ts", us(late.time_ns)}, {"args", {{"protocol", late.what}}}});
  json document = {{"traceEvents", events}, {"displayTimeUnit", "ns"},
                   {"otherData", {{"board", board->Label()}, {"virtual_time_ns", world.clock().NowNs()}}}};
  std::string text = document.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
  // "-" is standard output; the status line always goes to standard error, so it never mixes
  // with the document wherever that goes.
  std::string error;
  if (file == "-") {
    std::cout << text;
    std::cout.flush();
  } else if (!ReplaceFile(file, text, error)) {
    std::cerr << "tolvane-sim timeline: cannot write " << file << ": " << error << "\n";
    return kExitFailure;
  }
  std::cerr << "wrote " << (file == "-" ? std::string("standard output") : file) << ": " << spans.size()
            << " spans, " << world.trace().access_count() << " accesses over " << Us(world.clock().NowNs()) << "\n";
  PrintGuestErrors(std::cerr, world, Style(false));
  return EFI_ERROR(run.entry_status()) || !world.guest_errors().empty() ? kExitFailure : kExitOk;
}

}  // namespace tool

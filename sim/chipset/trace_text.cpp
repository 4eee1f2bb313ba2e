#include "sim/chipset/trace_text.h"

#include <cstdio>

namespace sim {

namespace {

// A walk through this many units or more (an erased flash window read byte by byte) is one line;
// a shorter one is a line per access, as any accesses at different addresses.
constexpr uint64_t kWalkLine = 8;

bool SameAccess(const Access &a, const Access &b) { return a.address == b.address && a.SameAs(b); }

void AppendLine(std::string &text, const Access &a, uint64_t count, uint64_t last_ns, int64_t stride) {
  const char *op = a.space == AddressSpace::kIo ? "in" : a.IsRead() ? "read" : "write";
  char access[16], address[24], value[24], line[96];
  std::snprintf(access, sizeof access, "%s%u", op, 8u * a.width);
  if (a.space == AddressSpace::kIo)
    std::snprintf(address, sizeof address, "io 0x%04llX", static_cast<unsigned long long>(a.address));
  else
    std::snprintf(address, sizeof address, "0x%08llX", static_cast<unsigned long long>(a.address));
  std::snprintf(value, sizeof value, "0x%0*llX", 2 * a.width, static_cast<unsigned long long>(a.value));
  std::snprintf(line, sizeof line, "%14llu  %-7s %-11s %-11s ", static_cast<unsigned long long>(a.time_ns), access,
                address, value);
  text += line;
  text += a.device.empty() ? "(nothing)" : a.device;
  if (!a.reg.empty()) text += " " + a.reg;
  if (count > 1) text += "  x" + std::to_string(count) + " to " + std::to_string(last_ns) + " ns";
  if (stride != 0)
    text += std::string(", address ") + (stride > 0 ? "+" : "-") + std::to_string(stride > 0 ? stride : -stride) +
            " each";
  text += "\n";
}

}  // namespace

std::string TraceText(const std::vector<Access> &given) {
  // The accesses as the trace would keep them, however they were handed over (one by one, or runs
  // as a trace keeps them), so that the text depends on the accesses only.
  Trace trace;
  for (const Access &a : given) trace.Record(a);
  const std::vector<Access> &accesses = trace.entries();
  std::string text = "#      time ns  access  address     value       device register\n";
  // Accesses identical but for their time, one after the other, are one line, whether the trace
  // holds them one by one or as a run.
  Access first;
  uint64_t count = 0, last_ns = 0, total = 0;
  auto flush = [&] {
    if (count > 0) AppendLine(text, first, count, last_ns, 0);
    count = 0;
  };
  for (const Access &entry : accesses) {
    total += entry.count;
    if (entry.stride != 0 && entry.count >= kWalkLine) {
      flush();
      AppendLine(text, entry, entry.count, entry.time_ns + (entry.count - 1) * entry.interval_ns, entry.stride);
      continue;
    }
    // One access, a run on one address, or a short walk taken access by access.
    uint64_t each = entry.stride == 0 ? entry.count : 1;
    for (uint64_t i = 0; i < entry.count; i += each) {
      Access a = entry.count == 1 ? entry : entry.At(i);
      uint64_t end_ns = a.time_ns + (each - 1) * entry.interval_ns;
      if (count > 0 && SameAccess(first, a)) {
        count += each;
        last_ns = end_ns;
        continue;
      }
      flush();
      first = a;
      count = each;
      last_ns = end_ns;
    }
  }
  flush();
  text += "# " + std::to_string(total) + " accesses\n";
  return text;
}

}  // namespace sim

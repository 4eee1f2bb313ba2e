#include "sim/chipset/trace_text.h"

#include <cstdio>

namespace sim {

namespace {

bool SameAccess(const Access &a, const Access &b) {
  return a.kind == b.kind && a.space == b.space && a.width == b.width && a.address == b.address &&
         a.value == b.value && a.device == b.device && a.reg == b.reg;
}

}  // namespace

std::string TraceText(const std::vector<Access> &accesses) {
  std::string text = "#      time ns  access  address     value       device register\n";
  for (size_t i = 0; i < accesses.size();) {
    const Access &a = accesses[i];
    size_t run = 1;
    while (i + run < accesses.size() && SameAccess(a, accesses[i + run])) ++run;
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
    if (run > 1)
      text += "  x" + std::to_string(run) + " to " + std::to_string(accesses[i + run - 1].time_ns) + " ns";
    text += "\n";
    i += run;
  }
  text += "# " + std::to_string(accesses.size()) + " accesses\n";
  return text;
}

}  // namespace sim

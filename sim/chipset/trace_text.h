// The access trace as stable text, one access a line: virtual time, read or write and width,
// address, value, device and register. A run of one access repeated back to back (a poll that
// reads the same value) is one line with its count and the time of its last access, so kept
// traces stay small and show a changed poll count as one changed line; so is a walk of eight or
// more accesses through consecutive units with one value, with its stride ("address +1 each").
// The accesses may be given one by one or as the trace keeps them (runs as one entry).
#pragma once

#include <string>
#include <vector>

#include "sim/chipset/trace.h"

namespace sim {

std::string TraceText(const std::vector<Access> &accesses);

}  // namespace sim

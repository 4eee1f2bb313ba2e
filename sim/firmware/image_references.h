// What the firmware still holds that points into an address range: once an image is discarded,
// any of these would be called, read or written into freed memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class World;

// Every reference the firmware keeps into the range `inside` accepts, each described in a few
// words: a protocol interface there; a pool block installed as an interface or a configuration
// table whose members point there (a table of function pointers); a configuration table there;
// an open event whose notify function is there; an address the pointer registration protocol
// still holds there.
std::vector<std::string> ReferencesInto(World &world, const std::function<bool(uint64_t)> &inside);

}  // namespace sim

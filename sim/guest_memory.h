// Addresses the report reads through come from the board (a configuration database value) or from
// the driver's own memory (a pointer it stored or returned), and either may be wrong. Each is read
// only once it is known to lie wholly in memory of the simulated world, so a wrong one is reported
// as an address, never followed out of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/world.h"

namespace sim {

// How many bytes from `address` on lie in the one piece of simulated memory that holds it (a live
// pool block or page range of the firmware, SMRAM, a loaded image, or a configuration database
// value); 0 when none holds it.
uint64_t GuestBytesFrom(World &world, uint64_t address);

inline bool InGuestMemory(World &world, uint64_t address, uint64_t size) {
  return address != 0 && GuestBytesFrom(world, address) >= size;
}
inline bool InGuestMemory(World &world, const void *address, uint64_t size) {
  return InGuestMemory(world, reinterpret_cast<uint64_t>(address), size);
}

// The object at `address`, or null when it does not lie in simulated memory.
template <class T>
T *GuestObject(World &world, uint64_t address) {
  return InGuestMemory(world, address, sizeof(T)) ? reinterpret_cast<T *>(address) : nullptr;
}
template <class T>
T *GuestObject(World &world, T *pointer) {
  return GuestObject<T>(world, reinterpret_cast<uint64_t>(pointer));
}

// A NUL-terminated string of `Char` at `address`, or none when it does not lie in simulated
// memory or does not end inside it.
template <class Char>
std::optional<std::basic_string<Char>> GuestString(World &world, const Char *text) {
  uint64_t room = text == nullptr ? 0 : GuestBytesFrom(world, reinterpret_cast<uint64_t>(text)) / sizeof(Char);
  for (uint64_t i = 0; i < room; ++i)
    if (text[i] == 0) return std::basic_string<Char>(text, i);
  return std::nullopt;
}

// A function pointer the driver handed out, callable only when it points into a loaded image.
bool InGuestCode(World &world, const void *function);

}  // namespace sim

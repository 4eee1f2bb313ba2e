// The simulator's own memory below 4 GiB: the firmware's page arena, the copies of shipping
// images and the facade's translations. It all lies in one fixed region that the simulator
// reserves for itself, and is placed there first fit from the region's base, so the same sequence
// of worlds and loads gets the same addresses in every run, wherever the host put the heap,
// the libraries and the stacks. No chipset window of a valid board may lie in the region, nor in
// the first MiB, which a host may forbid a process to map at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

// Below 2 GiB, so that code in the region reaches any other code in it with a 32-bit
// displacement; below AddressSanitizer's shadow, which starts just under 2 GiB; and just below
// 1 GiB, where the kernel starts placing other code's 32-bit mappings. Large enough for one
// world's page arena and its images, small enough to reserve under a tight address-space limit.
inline constexpr uint64_t kLowRegionBase = 0x38000000;
inline constexpr uint64_t kLowRegionEnd = 0x40000000;
// Below this no window is placed.
inline constexpr uint64_t kLowestWindow = 0x100000;

// `bytes` (rounded up to whole pages) of fresh, zeroed, read-write memory in the region, at the
// lowest place free; null when the region has no such room. Aborts when the region cannot be
// reserved (host memory already lies in it).
void *AllocateLow(uint64_t bytes);
// Gives a block of AllocateLow back; its pages are released and kept without access.
void FreeLow(void *block, uint64_t bytes);

// Why the simulator cannot place a chipset window at [base, base + size), or nothing.
std::optional<std::string> WindowPlacementProblem(uint64_t base, uint64_t size);

}  // namespace sim

// Hardware accesses of a shipping (PE) image, trapped and answered by the simulated chipset.
//
// The firmware backend of the hardware facade issues one fixed instruction per access: a `mov`
// through a register for each memory-mapped width, `in` from DX for the port read, `rdtsc`,
// `pause`. In the simulator nothing lies at the chipset's addresses, so the `mov` faults; `in`
// faults in user mode; the counter is made to fault with PR_SET_TSC. The handler decodes exactly
// those forms inside the facade's own functions, performs the access on the bus (timed, traced,
// the same device and register names as the host backend), writes the result to the register the
// instruction names and resumes after it. `pause` and the step marker's `nop` are breakpoints the
// loader sets. Any other fault inside an image is a crash of the driver, reported with its image offset
// and the function it lies in.
//
// The trap is armed while a world holds a PE image and only then: host-image runs see no handler.
// The C library's clocks read the counter through the vDSO; such a read from the simulator's own
// code (in an upcall from the image, or around it) finds the trap on, so the handler turns the
// trap off for exactly that one instruction, single-steps it and turns the trap back on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/loader/pe_image.h"

namespace sim {

struct ImageSymbol {
  std::string name;
  uint32_t rva;
};

struct TrappedImage {
  std::string name;                    // the load's name, as steps and crash reports give it
  std::string file;                    // the image file's name, for crash reports
  uintptr_t base = 0;
  uintptr_t end = 0;
  const std::vector<ImageSymbol> *symbols = nullptr;  // sorted by address
};

class HardwareTrap {
 public:
  // The breakpoints to write into the image's code before it is protected: `pause` in HwSpinHint
  // and the `nop` of HwTraceStep, each routine checked to be the facade's form and not folded
  // together with another function.
  static bool Breakpoints(const std::vector<uint8_t> &file, const PeLayout &layout,
                          const std::vector<ImageSymbol> &symbols, std::vector<PeMapping::Patch> *out,
                          std::string *error);

  // Starts trapping for `image` (the first image arms the handlers and the counter trap).
  // Returns false with the reason when the image's facade is not in its known form.
  static bool Add(const TrappedImage &image, std::string *error);
  // Stops trapping for the image at `base`; the last one disarms everything.
  static void Remove(uintptr_t base);
  static bool Armed();

  // Whether chipset windows can be kept free of host memory in this process.
  static bool Available(std::string *why_not);
};

}  // namespace sim

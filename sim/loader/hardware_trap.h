// Hardware accesses of a shipping (PE) image, answered by the simulated chipset.
//
// The firmware backend of the hardware facade issues one fixed instruction per access: a `mov`
// through a register for each memory-mapped width, `in` for the port read, `rdtsc`, `pause`, and
// the step marker's `nop`. In the simulator nothing lies at the chipset's addresses, so the `mov`
// faults; `in` faults in user mode; the counter is made to fault with PR_SET_TSC; `pause` and the
// `nop` are breakpoints the loader sets. The handler decodes exactly those forms inside the
// facade's own functions, performs the access on the bus (timed, traced, the same device and
// register names as the host backend), writes the result to the register the instruction names and
// resumes after it. Any other fault inside an image is a crash of the driver, reported with its
// image offset and the function it lies in.
//
// A signal costs microseconds and a boot makes thousands of accesses, so the facade is also
// translated: at load each routine is decoded once, with the same decoder, and one whose facade
// instruction is reached through register and stack moves alone gets a translation, a copy of
// those moves followed by a jump into the simulator, which performs the decoded instruction and
// resumes in the routine after it. The routines are a few bytes each, too short to hold a jump, so
// the translation is reached through the callers: the first trap of a call site, which shows by
// its return address the `call` (or a function's leading `jmp`) that reached the routine, points
// that instruction at the translation (its page writable, and not executable, for that write
// alone), and the site's later calls fault no more. A memory access is performed directly only
// where it is sure to fault (the windows the trap keeps without access); elsewhere the routine's
// own instruction runs, and faults into the trap when it must. The simulator's part saves and
// restores every general register, the flags and the x87 and SSE state (not the upper halves of
// wider vector registers, which no call keeps), and runs on the caller's stack, as
// the firmware's services do: SMM code's stays in SMRAM, and an upcall into an image nests. A
// routine of any other form is left as it is and trapped at every access.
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

// A facade instruction as the trap and the translation both decode it.
struct FacadeInstruction {
  enum Kind : uint8_t { kMove, kPortRead, kCounterRead, kSpinHint, kTraceStep };
  Kind kind = kMove;
  uint8_t length = 0;
  // kMove: a load or a store of `width` bytes between register `reg` (a high byte register when
  // `rex` is false and `width` 1 and `reg` 4 to 7) and the memory register `base` points to.
  bool load = false;
  uint8_t width = 0;
  uint8_t reg = 0;
  bool rex = false;
  uint8_t base = 0;
  // kPortRead: the port is DX, else the immediate `port`.
  bool port_in_dx = false;
  uint8_t port = 0;
};

// A routine of the facade that the simulator performs without a fault.
struct TranslatedRoutine {
  std::string routine;           // the routine's name
  uint32_t rva = 0;              // the routine's entry
  uint32_t instruction_rva = 0;  // its facade instruction, after the moves that lead to it
  int stack_words = 0;           // what those moves pushed, less what they popped
  FacadeInstruction instruction;
};

struct TrappedImage {
  std::string name;                    // the load's name, as steps and crash reports give it
  std::string file;                    // the image file's name, for crash reports
  uintptr_t base = 0;
  uintptr_t end = 0;
  const std::vector<ImageSymbol> *symbols = nullptr;  // sorted by address
  std::vector<TranslatedRoutine> translated;          // empty: every access is trapped
};

class HardwareTrap {
 public:
  // The breakpoints to write into the image's code before it is protected: `pause` in HwSpinHint
  // and the `nop` of HwTraceStep, each routine checked to be the facade's form and not folded
  // together with another function.
  static bool Breakpoints(const std::vector<uint8_t> &file, const PeLayout &layout,
                          const std::vector<ImageSymbol> &symbols, std::vector<PeMapping::Patch> *out,
                          std::string *error);

  // The routines of the facade that can be translated, decoded from the file: each is register and
  // stack moves that run as they are, then one facade instruction of a known form.
  static std::vector<TranslatedRoutine> Translate(const std::vector<uint8_t> &file, const PeLayout &layout,
                                                  const std::vector<ImageSymbol> &symbols);

  // Starts trapping for `image` (the first image arms the handlers and the counter trap).
  // Returns false with the reason when the image's facade is not in its known form.
  static bool Add(const TrappedImage &image, std::string *error);
  // Stops trapping for the image at `base`; the last one disarms everything.
  static void Remove(uintptr_t base);
  static bool Armed();
  // Facade instructions the trap has performed, in this process: a translated call site adds none.
  static uint64_t TrappedAccesses();

  // Keeps [base, base + size) free of host memory from now on, as far as it lies below 4 GiB:
  // a world calls it for each chipset window as it builds the board, so nothing the process maps
  // later can land there. Nothing under AddressSanitizer, whose shadow covers those addresses.
  static void KeepFree(uint64_t base, uint64_t size);
  // Whether chipset windows can be kept free of host memory in this process.
  static bool Available(std::string *why_not);
};

}  // namespace sim

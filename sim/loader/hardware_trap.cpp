#include "sim/loader/hardware_trap.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "sim/hex.h"
#include "sim/low_memory.h"
#include "sim/world.h"

namespace sim {

namespace {

// The facade's routines, in the order of the table below.
enum Routine { kRead8, kRead16, kRead32, kWrite8, kWrite16, kWrite32, kIoRead32, kReadTsc, kSpinHint, kTraceStep, kCount };
constexpr const char *kRoutineNames[kCount] = {"HwMmioRead8",  "HwMmioRead16", "HwMmioRead32", "HwMmioWrite8",
                                               "HwMmioWrite16", "HwMmioWrite32", "HwIoRead32",  "HwReadTsc",
                                               "HwSpinHint",   "HwTraceStep"};

constexpr uint8_t kInt3 = 0xCC;
constexpr uint64_t kTrapFlag = 0x100;
// The chipset's windows all lie in the top 512 MiB below 4 GiB on this platform (PCI Express
// configuration space from 0xE0000000, the SPI registers, the flash window under 4 GiB).
constexpr uint64_t kChipsetHoleBase = 0xE0000000;
constexpr uint64_t kChipsetHoleEnd = 0x100000000ULL;
constexpr size_t kAltStackSize = 1 << 20;

// A translation's code, in a page of its own below 2 GiB (as the images are, so a call's 32-bit
// displacement reaches it): the routine's leading moves, then `push slot` and a jump to
// FacadeEntry. 64 bytes hold the longest run of leading moves the translation accepts.
constexpr size_t kTranslationCode = 64;
constexpr size_t kMaxLeadingMoves = kTranslationCode - 5 - 14;
constexpr size_t kTranslationPage = 4096;
constexpr size_t kSlots = 1024;

struct Entry {
  TrappedImage image;
  uintptr_t start[kCount];
  uintptr_t end[kCount];
  int translation[kCount];  // index into image.translated, or -1
  uint8_t *code = nullptr;  // the translations' page
};

std::vector<std::unique_ptr<Entry>> g_entries;
// What a translation's `push` names: the image and the routine.
struct Slot {
  const Entry *entry;
  int routine;
};
Slot g_slots[kSlots];
uint64_t g_trapped = 0;
bool g_armed = false;
volatile sig_atomic_t g_stepping = 0;
struct sigaction g_old_segv, g_old_trap;
stack_t g_old_stack;
void *g_alt_stack = nullptr;
std::vector<std::pair<uint64_t, uint64_t>> g_reserved;  // host address space kept free, for good

const Entry *EntryAt(uintptr_t address) {
  for (const auto &e : g_entries)
    if (address >= e->image.base && address < e->image.end) return e.get();
  return nullptr;
}

int RoutineAt(const Entry &e, uintptr_t address) {
  for (int i = 0; i < kCount; ++i)
    if (address >= e.start[i] && address < e.end[i]) return i;
  return -1;
}

const ImageSymbol *FindSymbol(const std::vector<ImageSymbol> &symbols, const char *name) {
  auto s = std::find_if(symbols.begin(), symbols.end(), [&](const ImageSymbol &x) { return x.name == name; });
  return s == symbols.end() ? nullptr : &*s;
}

// The executable section whose bytes in the file hold [rva, rva + size), or null.
const PeSection *CodeAt(const PeLayout &layout, uint32_t rva, uint64_t size) {
  for (const PeSection &section : layout.sections)
    if (section.executable && rva >= section.virtual_address &&
        rva + size <= uint64_t(section.virtual_address) + section.raw_size)
      return &section;
  return nullptr;
}

// A routine ends where the next symbol starts, or at `limit`.
uint32_t RoutineEnd(const std::vector<ImageSymbol> &symbols, uint32_t rva, uint32_t limit) {
  for (const ImageSymbol &x : symbols)
    if (x.rva > rva && x.rva < limit) limit = x.rva;
  return limit;
}

void CounterTrap(bool on) { prctl(PR_SET_TSC, on ? PR_TSC_SIGSEGV : PR_TSC_ENABLE, 0, 0, 0); }

// Register numbers as the instruction encodes them, to their place in the signal context.
constexpr int kGreg[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// A byte register without a REX prefix: 4 to 7 name AH, CH, DH, BH.
uint64_t GetRegister(greg_t *g, int reg, unsigned width, bool rex) {
  if (width == 1 && !rex && reg >= 4) return (uint64_t(g[kGreg[reg - 4]]) >> 8) & 0xFF;
  uint64_t v = uint64_t(g[kGreg[reg]]);
  return width == 1 ? v & 0xFF : width == 2 ? v & 0xFFFF : v & 0xFFFFFFFF;
}

void SetRegister(greg_t *g, int reg, unsigned width, bool rex, uint64_t value) {
  if (width == 1 && !rex && reg >= 4) {
    greg_t &r = g[kGreg[reg - 4]];
    r = greg_t((uint64_t(r) & ~0xFF00ULL) | (value & 0xFF) << 8);
    return;
  }
  greg_t &r = g[kGreg[reg]];
  if (width == 4)
    r = greg_t(value & 0xFFFFFFFF);  // a 32-bit result clears the upper half, as the processor does
  else
    r = greg_t((uint64_t(r) & ~(width == 1 ? 0xFFULL : 0xFFFFULL)) | value);
}

// The one decoder of the facade's instructions, for the trap at a fault and for the translation
// at load. `p` holds at least `size` bytes. A `mov` between a register and memory addressed by a
// register alone: [66] [REX without W] 88/89/8A/8B with ModRM mod 00 and neither a SIB byte nor
// RIP-relative addressing, of the routine's direction and width. `in eax, dx` or `in eax, imm8`,
// the two forms the port constraint allows. `rdtsc`. `pause`. The marker's `nop`.
bool DecodeFacade(int routine, const uint8_t *p, size_t size, FacadeInstruction *out) {
  FacadeInstruction x;
  auto at = [&](size_t i) { return i < size ? p[i] : uint8_t(0xFF); };
  switch (routine) {
    case kRead8: case kRead16: case kRead32: case kWrite8: case kWrite16: case kWrite32: {
      size_t i = 0;
      bool operand16 = false;
      if (at(i) == 0x66) operand16 = true, ++i;
      uint8_t rex = 0;
      if ((at(i) & 0xF0) == 0x40) rex = at(i++);
      if (rex & 0x08) return false;
      uint8_t opcode = at(i++);
      uint8_t modrm = at(i++);
      int mod = modrm >> 6, rm = modrm & 7;
      if (mod != 0 || rm == 4 || rm == 5) return false;
      switch (opcode) {
        case 0x8A: x.load = true, x.width = 1; break;
        case 0x88: x.load = false, x.width = 1; break;
        case 0x8B: x.load = true, x.width = operand16 ? 2 : 4; break;
        case 0x89: x.load = false, x.width = operand16 ? 2 : 4; break;
        default: return false;
      }
      if (x.width == 1 && operand16) return false;
      static constexpr struct { bool load; unsigned width; } kExpected[] = {
          {true, 1}, {true, 2}, {true, 4}, {false, 1}, {false, 2}, {false, 4}};
      if (kExpected[routine].load != x.load || kExpected[routine].width != x.width) return false;
      x.kind = FacadeInstruction::kMove;
      x.reg = uint8_t(((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0));
      x.base = uint8_t(rm | ((rex & 0x01) ? 8 : 0));
      x.rex = rex != 0;
      x.length = uint8_t(i);
      break;
    }
    case kIoRead32:
      if (at(0) != 0xED && at(0) != 0xE5) return false;
      x.kind = FacadeInstruction::kPortRead;
      x.port_in_dx = at(0) == 0xED;
      x.port = x.port_in_dx ? 0 : at(1);
      x.length = x.port_in_dx ? 1 : 2;
      break;
    case kReadTsc:
      if (at(0) != 0x0F || at(1) != 0x31) return false;
      x.kind = FacadeInstruction::kCounterRead, x.length = 2;
      break;
    case kSpinHint:
      if (at(0) != 0xF3 || at(1) != 0x90) return false;
      x.kind = FacadeInstruction::kSpinHint, x.length = 2;
      break;
    case kTraceStep:
      if (at(0) != 0x90) return false;
      x.kind = FacadeInstruction::kTraceStep, x.length = 1;
      break;
    default:
      return false;
  }
  if (x.length > size) return false;
  *out = x;
  return true;
}

// Performs a decoded facade instruction at g[REG_RIP] on the simulated chipset and resumes after it.
void Perform(const Entry &e, const FacadeInstruction &x, greg_t *g) {
  World &world = World::Current();
  switch (x.kind) {
    case FacadeInstruction::kMove: {
      uint64_t address = uint64_t(g[kGreg[x.base]]);
      if (x.load)
        SetRegister(g, x.reg, x.width, x.rex, world.bus().Read(address, x.width));
      else
        world.bus().Write(address, x.width, GetRegister(g, x.reg, x.width, x.rex));
      break;
    }
    case FacadeInstruction::kPortRead:
      SetRegister(g, 0, 4, false, world.bus().IoRead(x.port_in_dx ? uint16_t(g[REG_RDX]) : x.port, 4));
      break;
    case FacadeInstruction::kCounterRead: {
      uint64_t tsc = world.DriverReadTsc();
      SetRegister(g, 0, 4, false, tsc & 0xFFFFFFFF);
      SetRegister(g, 2, 4, false, tsc >> 32);
      break;
    }
    case FacadeInstruction::kSpinHint:
      world.DriverSpinHint();
      break;
    case FacadeInstruction::kTraceStep: {
      const char *name = reinterpret_cast<const char *>(g[REG_RCX]);
      if (uint8_t(g[REG_RDX]) == 0)
        world.BeginStep(e.image.name, name);
      else
        world.EndStep(name, EFI_STATUS(g[REG_R8]));
      break;
    }
  }
  g[REG_RIP] += greg_t(x.length);
}

// Whether [address, address + size) lies wholly in host address space the trap keeps without
// access, where the facade's own instruction is sure to fault at `address` itself.
bool Reserved(uint64_t address, uint64_t size) {
  for (const auto &[base, end] : g_reserved)
    if (address >= base && address < end && size <= end - address) return true;
  return false;
}

// Writes a 32-bit field of the image's code: its pages are writable (and not executable) for the
// write alone, so the code is never writable and executable at once.
bool WriteCode(uintptr_t at, int32_t value) {
  const uintptr_t page = 4096;
  uintptr_t first = at & ~(page - 1), last = (at + sizeof value + page - 1) & ~(page - 1);
  auto *pages = reinterpret_cast<void *>(first);
  if (mprotect(pages, last - first, PROT_READ | PROT_WRITE) != 0) return false;
  std::memcpy(reinterpret_cast<void *>(at), &value, sizeof value);
  return mprotect(pages, last - first, PROT_READ | PROT_EXEC) == 0;
}

// After a trapped facade instruction of a translated routine: points the instruction that reached
// the routine at its translation. The return address lies above what the leading moves pushed;
// the 5 bytes before it are that `call` when they are E8 and a displacement to the routine, and a
// function reached by such a call that starts with E9 and a displacement to the routine reached it
// by that jump. Anything else (an indirect call, a jump from inside a function) stays trapped.
void Bind(const Entry &e, int routine, const greg_t *g) {
  int t = e.translation[routine];
  if (t < 0 || e.code == nullptr) return;
  const TranslatedRoutine &r = e.image.translated[size_t(t)];
  if (uintptr_t(g[REG_RIP]) != e.image.base + r.instruction_rva) return;
  auto inside = [&](uintptr_t a, size_t n) { return a >= e.image.base && a <= e.image.end - n; };
  auto rel32 = [](uintptr_t a) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const void *>(a), sizeof v);
    return v;
  };
  uintptr_t ret;
  std::memcpy(&ret, reinterpret_cast<const void *>(g[REG_RSP] + 8 * r.stack_words), sizeof ret);
  if (!inside(ret - 5, 5) || *reinterpret_cast<const uint8_t *>(ret - 5) != 0xE8) return;
  uintptr_t branch_end = ret, target = ret + uintptr_t(intptr_t(rel32(ret - 4)));
  if (target != e.start[routine]) {
    // A function that only jumps on to the routine.
    if (!inside(target, 5) || *reinterpret_cast<const uint8_t *>(target) != 0xE9) return;
    branch_end = target + 5;
    if (branch_end + uintptr_t(intptr_t(rel32(target + 1))) != e.start[routine]) return;
  }
  int64_t displacement = int64_t(uintptr_t(e.code) + kTranslationCode * size_t(routine)) - int64_t(branch_end);
  if (displacement != int32_t(displacement)) return;
  WriteCode(branch_end - 4, int32_t(displacement));
}

[[noreturn]] void Crash(const Entry &e, const char *what, const greg_t *g, const siginfo_t *info) {
  uintptr_t rip = uintptr_t(g[REG_RIP]);
  uint32_t offset = uint32_t(rip - e.image.base);
  const ImageSymbol *function = nullptr;
  for (const ImageSymbol &s : *e.image.symbols)
    if (s.rva <= offset && (function == nullptr || s.rva >= function->rva)) function = &s;
  char bytes[40] = "";
  const auto *p = reinterpret_cast<const uint8_t *>(rip);
  for (int i = 0; i < 6; ++i) std::snprintf(bytes + 3 * i, 4, "%02x ", p[i]);
  char line[512];
  int n = std::snprintf(line, sizeof line,
                        "sim: the driver crashed: %s in %s (load %s) at image offset 0x%x, %s+0x%x, address %p, "
                        "instruction bytes %s\n",
                        what, e.image.file.c_str(), e.image.name.c_str(), offset,
                        function != nullptr ? function->name.c_str() : "?",
                        function != nullptr ? offset - function->rva : offset, info->si_addr, bytes);
  if (write(STDERR_FILENO, line, size_t(n)) < 0) {
  }
  signal(SIGABRT, SIG_DFL);
  abort();
}

// Hands a fault that is not the trap's to whoever handled the signal before: the instruction
// runs again and faults into the old action.
void Forward(int sig) { sigaction(sig, sig == SIGSEGV ? &g_old_segv : &g_old_trap, nullptr); }

void OnSegv(int sig, siginfo_t *info, void *context) {
  greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  uintptr_t rip = uintptr_t(g[REG_RIP]);
  const Entry *e = EntryAt(rip);
  if (e == nullptr) {
    const auto *p = reinterpret_cast<const uint8_t *>(rip);
    bool counter = p[0] == 0x0F && (p[1] == 0x31 || (p[1] == 0x01 && p[2] == 0xF9));
    if (info->si_code == SI_KERNEL && counter) {
      // The simulator's own counter read: off for this instruction, on again at the step trap.
      CounterTrap(false);
      g[REG_EFL] |= greg_t(kTrapFlag);
      g_stepping = 1;
      return;
    }
    Dl_info where{};
    dladdr(reinterpret_cast<void *>(rip), &where);
    char line[400];
    int n = std::snprintf(line, sizeof line, "sim: SIGSEGV outside the images at %p (%s in %s), address %p\n",
                          reinterpret_cast<void *>(rip), where.dli_sname != nullptr ? where.dli_sname : "?",
                          where.dli_fname != nullptr ? where.dli_fname : "?", info->si_addr);
    if (write(STDERR_FILENO, line, size_t(n)) < 0) {
    }
    Forward(sig);
    return;
  }
  int routine = RoutineAt(*e, rip);
  FacadeInstruction x;
  // A `mov` faults at the address it names, `in` and `rdtsc` as privileged instructions.
  bool known = routine >= 0 && DecodeFacade(routine, reinterpret_cast<const uint8_t *>(rip), 15, &x) &&
               (x.kind == FacadeInstruction::kMove
                    ? reinterpret_cast<uint64_t>(info->si_addr) == uint64_t(g[kGreg[x.base]])
                    : info->si_code == SI_KERNEL && (x.kind == FacadeInstruction::kPortRead ||
                                                     x.kind == FacadeInstruction::kCounterRead));
  if (!known) Crash(*e, routine >= 0 ? "a facade instruction of no known form" : "SIGSEGV", g, info);
  ++g_trapped;
  Bind(*e, routine, g);
  Perform(*e, x, g);
}

void OnTrap(int sig, siginfo_t *info, void *context) {
  greg_t *g = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
  if (g_stepping) {
    g_stepping = 0;
    g[REG_EFL] &= ~greg_t(kTrapFlag);
    CounterTrap(true);
    return;
  }
  uintptr_t at = uintptr_t(g[REG_RIP]) - 1;  // int3 leaves the instruction pointer after itself
  const Entry *e = EntryAt(at);
  if (e == nullptr || (at != e->start[kSpinHint] && at != e->start[kTraceStep])) {
    if (e != nullptr) Crash(*e, "SIGTRAP", g, info);
    Forward(sig);
    return;
  }
  // `pause` and the marker's `nop` became int3: both are performed from where they start.
  int routine = at == e->start[kSpinHint] ? kSpinHint : kTraceStep;
  FacadeInstruction x;
  x.kind = routine == kSpinHint ? FacadeInstruction::kSpinHint : FacadeInstruction::kTraceStep;
  x.length = routine == kSpinHint ? 2 : 1;
  g[REG_RIP] = greg_t(at);
  ++g_trapped;
  Bind(*e, routine, g);
  Perform(*e, x, g);
}

// A move a translation copies to run before its call into the simulator exactly as it runs in the
// routine: push or pop of a register, mov between registers, mov of an immediate to a register,
// movzx or movsx between registers. Each reads and writes registers and the stack alone, so it
// runs the same at any address.
bool LeadingMove(const uint8_t *p, size_t size, size_t *length, int *pushed) {
  auto at = [&](size_t i) { return i < size ? p[i] : uint8_t(0xFF); };
  size_t i = 0, immediate = 0;
  bool operand16 = false;
  if (at(i) == 0x66) operand16 = true, ++i;
  uint8_t rex = 0;
  if ((at(i) & 0xF0) == 0x40) rex = at(i++);
  uint8_t opcode = at(i++);
  bool register_form = at(i) >> 6 == 3;
  *pushed = 0;
  if (opcode >= 0x50 && opcode <= 0x5F && !operand16) {
    *pushed = opcode < 0x58 ? 1 : -1;
  } else if (opcode >= 0x88 && opcode <= 0x8B && register_form) {
    ++i;
  } else if (opcode >= 0xB0 && opcode <= 0xBF) {
    immediate = opcode < 0xB8 ? 1 : (rex & 0x08) ? 8 : operand16 ? 2 : 4;
  } else if ((opcode == 0xC6 || opcode == 0xC7) && (at(i) & 0xF8) == 0xC0) {
    ++i;
    immediate = opcode == 0xC6 ? 1 : operand16 ? 2 : 4;
  } else if (opcode == 0x0F && (at(i) == 0xB6 || at(i) == 0xB7 || at(i) == 0xBE || at(i) == 0xBF) &&
             at(i + 1) >> 6 == 3) {
    i += 2;
  } else {
    return false;
  }
  *length = i + immediate;
  return *length <= size;
}

}  // namespace

// Saves the caller's whole register file as a signal context's general registers (and its flags,
// x87 and SSE state), calls TolvaneFacadeCall with them and the slot the translation pushed, and
// resumes where that call left the instruction pointer, with the registers as it left them.
// On entry the slot is on top of the stack, the caller's stack (the return address above what
// the leading moves pushed) above it.
extern "C" void TolvaneFacadeEntry();
extern "C" __attribute__((visibility("hidden"))) void TolvaneFacadeCall(greg_t *g, uint64_t slot);
static_assert(REG_R8 == 0 && REG_RDI == 8 && REG_RSI == 9 && REG_RBP == 10 && REG_RBX == 11 && REG_RDX == 12 &&
                  REG_RAX == 13 && REG_RCX == 14 && REG_RSP == 15 && REG_RIP == 16 && REG_EFL == 17 && NGREG == 23,
              "TolvaneFacadeEntry lays its frame out as the signal context's general registers");
asm(R"(
  .text
  .p2align 4
  .type TolvaneFacadeEntry, @function
TolvaneFacadeEntry:
  pushfq
  subq $184, %rsp
  movq %r8, 0(%rsp)
  movq %r9, 8(%rsp)
  movq %r10, 16(%rsp)
  movq %r11, 24(%rsp)
  movq %r12, 32(%rsp)
  movq %r13, 40(%rsp)
  movq %r14, 48(%rsp)
  movq %r15, 56(%rsp)
  movq %rdi, 64(%rsp)
  movq %rsi, 72(%rsp)
  movq %rbp, 80(%rsp)
  movq %rbx, 88(%rsp)
  movq %rdx, 96(%rsp)
  movq %rax, 104(%rsp)
  movq %rcx, 112(%rsp)
  leaq 200(%rsp), %rax
  movq %rax, 120(%rsp)
  movq 184(%rsp), %rax
  movq %rax, 136(%rsp)
  movq %rsp, %rbx
  andq $-16, %rsp
  subq $512, %rsp
  fxsave64 (%rsp)
  cld
  movq %rbx, %rdi
  movq 192(%rbx), %rsi
  call TolvaneFacadeCall
  fxrstor64 (%rsp)
  movq %rbx, %rsp
  movq 128(%rsp), %rax
  movq %rax, 192(%rsp)
  movq 136(%rsp), %rax
  movq %rax, 184(%rsp)
  movq 0(%rsp), %r8
  movq 8(%rsp), %r9
  movq 16(%rsp), %r10
  movq 24(%rsp), %r11
  movq 32(%rsp), %r12
  movq 40(%rsp), %r13
  movq 48(%rsp), %r14
  movq 56(%rsp), %r15
  movq 64(%rsp), %rdi
  movq 72(%rsp), %rsi
  movq 80(%rsp), %rbp
  movq 88(%rsp), %rbx
  movq 96(%rsp), %rdx
  movq 104(%rsp), %rax
  movq 112(%rsp), %rcx
  addq $184, %rsp
  popfq
  ret
  .size TolvaneFacadeEntry, .-TolvaneFacadeEntry
)");

// A translated routine's facade instruction, reached without a fault. A memory access is
// performed here only where the instruction is sure to fault; elsewhere the routine's own
// instruction runs (the host's memory answers it, or it faults into the trap, which performs it).
void TolvaneFacadeCall(greg_t *g, uint64_t slot) {
  const Slot &s = g_slots[slot];
  const Entry &e = *s.entry;
  const TranslatedRoutine &r = e.image.translated[size_t(e.translation[s.routine])];
  const FacadeInstruction &x = r.instruction;
  g[REG_RIP] = greg_t(e.image.base + r.instruction_rva);
  if (x.kind == FacadeInstruction::kMove && !Reserved(uint64_t(g[kGreg[x.base]]), x.width)) return;
  Perform(e, x, g);
}

namespace {

bool Reserve(uint64_t base, uint64_t end, std::string *error) {
  base &= ~0xFFFULL;
  end = (end + 0xFFF) & ~0xFFFULL;
  for (const auto &[b, e] : g_reserved)
    if (base >= b && end <= e) return true;
  void *at = mmap(reinterpret_cast<void *>(base), end - base, PROT_NONE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (at != reinterpret_cast<void *>(base)) {
    if (at != MAP_FAILED) munmap(at, end - base);
    *error = "host memory lies at " + Hex(base) + ", where the chipset must answer";
    return false;
  }
  g_reserved.emplace_back(base, end);
  return true;
}

// Writes each translation's code into a page of the image's own: the leading moves as the mapped
// (relocated) image holds them, `push slot`, and `jmp [rip]` to TolvaneFacadeEntry.
bool Translations(Entry &e, std::string *error) {
  // Beside the image in the simulator's low memory, so that a call site's 32-bit displacement
  // reaches it.
  void *page = AllocateLow(kTranslationPage);
  if (page == nullptr) {
    *error = "no room in the simulator's low memory for the facade's translations";
    return false;
  }
  e.code = static_cast<uint8_t *>(page);
  for (size_t t = 0; t < e.image.translated.size(); ++t) {
    const TranslatedRoutine &r = e.image.translated[t];
    int i = int(std::find(std::begin(kRoutineNames), std::end(kRoutineNames), r.routine) - std::begin(kRoutineNames));
    auto free = std::find_if(std::begin(g_slots), std::end(g_slots), [](const Slot &x) { return x.entry == nullptr; });
    if (i == kCount || e.start[i] != e.image.base + r.rva || free == std::end(g_slots)) continue;
    uint32_t slot = uint32_t(free - std::begin(g_slots));
    *free = Slot{&e, i};
    e.translation[i] = int(t);
    uint8_t *code = e.code + kTranslationCode * size_t(i);
    size_t moves = r.instruction_rva - r.rva;
    std::memcpy(code, reinterpret_cast<const void *>(e.start[i]), moves);
    code += moves;
    *code++ = 0x68;  // push imm32
    std::memcpy(code, &slot, 4);
    code += 4;
    const uint8_t jump[] = {0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0]
    std::memcpy(code, jump, sizeof jump);
    auto target = reinterpret_cast<uintptr_t>(&TolvaneFacadeEntry);
    std::memcpy(code + sizeof jump, &target, sizeof target);
  }
  if (mprotect(page, kTranslationPage, PROT_READ | PROT_EXEC) != 0) {
    *error = "cannot protect the facade's translations";
    return false;
  }
  return true;
}

void ReleaseTranslations(Entry &e) {
  for (Slot &s : g_slots)
    if (s.entry == &e) s = Slot{nullptr, 0};
  if (e.code != nullptr) FreeLow(e.code, kTranslationPage);
  e.code = nullptr;
}

bool Arm() {
  g_alt_stack = std::malloc(kAltStackSize);
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = kAltStackSize;
  sigaltstack(&stack, &g_old_stack);
  struct sigaction action {};
  // SA_NODEFER: the simulator's work inside the handler may itself read the counter, which faults
  // into the same handler and steps past the trap like any other counter read of the simulator.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = OnSegv;
  sigaction(SIGSEGV, &action, &g_old_segv);
  action.sa_sigaction = OnTrap;
  sigaction(SIGTRAP, &action, &g_old_trap);
  CounterTrap(true);
  g_armed = true;
  return true;
}

void Disarm() {
  CounterTrap(false);
  sigaction(SIGSEGV, &g_old_segv, nullptr);
  sigaction(SIGTRAP, &g_old_trap, nullptr);
  sigaltstack(&g_old_stack, nullptr);
  std::free(g_alt_stack);
  g_alt_stack = nullptr;
  g_armed = false;
}

}  // namespace

void HardwareTrap::KeepFree(uint64_t base, uint64_t size) {
#if !defined(__SANITIZE_ADDRESS__)
  // A failure is reported when a shipping image is loaded into the world, which reserves again.
  std::string ignored;
  if (base < kChipsetHoleEnd && size != 0) Reserve(base, std::min(base + size, kChipsetHoleEnd), &ignored);
#else
  (void)base;
  (void)size;
#endif
}

bool HardwareTrap::Available(std::string *why_not) {
#if defined(__SANITIZE_ADDRESS__)
  *why_not = "AddressSanitizer's shadow memory covers the low 4 GiB where the chipset windows must stay unmapped";
  return false;
#else
  return Reserve(kChipsetHoleBase, kChipsetHoleEnd, why_not);
#endif
}

bool HardwareTrap::Breakpoints(const std::vector<uint8_t> &file, const PeLayout &layout,
                               const std::vector<ImageSymbol> &symbols, std::vector<PeMapping::Patch> *out,
                               std::string *error) {
  struct Expected {
    const char *name;
    std::vector<uint8_t> bytes;  // the routine's first instruction(s)
  };
  // Every routine the trap looks up once armed, so an image without one is refused before it maps.
  for (const char *name : kRoutineNames)
    if (FindSymbol(symbols, name) == nullptr) {
      *error = std::string("the image has no ") + name;
      return false;
    }
  const Expected expected[] = {{"HwSpinHint", {0xF3, 0x90, 0xC3}}, {"HwTraceStep", {0x90, 0xC3}}};
  for (const Expected &x : expected) {
    // Present: every routine of kRoutineNames was found above.
    const ImageSymbol *s = FindSymbol(symbols, x.name);
    for (const ImageSymbol &other : symbols)
      if (other.rva == s->rva && other.name != x.name) {
        *error = std::string(x.name) + " is folded together with " + other.name;
        return false;
      }
    const PeSection *code = CodeAt(layout, s->rva, x.bytes.size());
    if (code == nullptr ||
        std::memcmp(&file[code->raw_offset + (s->rva - code->virtual_address)], x.bytes.data(), x.bytes.size()) != 0) {
      *error = std::string(x.name) + " is not in the facade's form";
      return false;
    }
    out->push_back(PeMapping::Patch{s->rva, kInt3});
  }
  return true;
}

std::vector<TranslatedRoutine> HardwareTrap::Translate(const std::vector<uint8_t> &file, const PeLayout &layout,
                                                      const std::vector<ImageSymbol> &symbols) {
  std::vector<TranslatedRoutine> out;
  for (int i = 0; i < kCount; ++i) {
    const ImageSymbol *s = FindSymbol(symbols, kRoutineNames[i]);
    const PeSection *code = s != nullptr ? CodeAt(layout, s->rva, 1) : nullptr;
    if (code == nullptr) continue;
    uint32_t end = RoutineEnd(symbols, s->rva, code->virtual_address + code->raw_size);
    const uint8_t *p = &file[code->raw_offset + (s->rva - code->virtual_address)];
    TranslatedRoutine r{kRoutineNames[i], s->rva, s->rva, 0, {}};
    for (size_t at = 0, size = end - s->rva, length; at < size && at <= kMaxLeadingMoves; at += length) {
      if (DecodeFacade(i, p + at, size - at, &r.instruction)) {
        r.instruction_rva = s->rva + uint32_t(at);
        // A load into the stack pointer would move the stack the simulator's call runs on.
        const FacadeInstruction &x = r.instruction;
        if (!(x.kind == FacadeInstruction::kMove && x.load && x.reg == 4 && (x.rex || x.width > 1)))
          out.push_back(r);
        break;
      }
      int pushed;
      if (!LeadingMove(p + at, size - at, &length, &pushed)) break;
      r.stack_words += pushed;
    }
  }
  return out;
}

bool HardwareTrap::Add(const TrappedImage &image, std::string *error) {
  auto entry = std::make_unique<Entry>();
  entry->image = image;
  for (int i = 0; i < kCount; ++i) {
    const ImageSymbol *s = FindSymbol(*image.symbols, kRoutineNames[i]);
    if (s == nullptr) {
      *error = std::string("the image has no ") + kRoutineNames[i];
      return false;
    }
    entry->start[i] = image.base + s->rva;
    entry->end[i] = image.base + RoutineEnd(*image.symbols, s->rva, uint32_t(image.end - image.base));
    entry->translation[i] = -1;
  }
  if (!Available(error)) return false;
  for (const auto &[base, size] : World::Current().bus().MemoryRanges())
    if (base < kChipsetHoleEnd && !Reserve(base, base + size, error)) return false;
  if (!image.translated.empty() && !Translations(*entry, error)) {
    // The slots it took name this entry, which goes now.
    ReleaseTranslations(*entry);
    return false;
  }
  if (!g_armed && !Arm()) return false;
  g_entries.push_back(std::move(entry));
  return true;
}

void HardwareTrap::Remove(uintptr_t base) {
  auto e = std::find_if(g_entries.begin(), g_entries.end(), [&](const auto &x) { return x->image.base == base; });
  if (e != g_entries.end()) {
    ReleaseTranslations(**e);
    g_entries.erase(e);
  }
  if (g_entries.empty() && g_armed) Disarm();
}

bool HardwareTrap::Armed() { return g_armed; }

uint64_t HardwareTrap::TrappedAccesses() { return g_trapped; }

}  // namespace sim

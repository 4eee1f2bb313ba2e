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

#include "sim/hex.h"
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

struct Entry {
  TrappedImage image;
  uintptr_t start[kCount];
  uintptr_t end[kCount];
};

std::vector<Entry> g_entries;
bool g_armed = false;
volatile sig_atomic_t g_stepping = 0;
struct sigaction g_old_segv, g_old_trap;
stack_t g_old_stack;
void *g_alt_stack = nullptr;
std::vector<std::pair<uint64_t, uint64_t>> g_reserved;  // host address space kept free, for good

const Entry *EntryAt(uintptr_t address) {
  for (const Entry &e : g_entries)
    if (address >= e.image.base && address < e.image.end) return &e;
  return nullptr;
}

int RoutineAt(const Entry &e, uintptr_t address) {
  for (int i = 0; i < kCount; ++i)
    if (address >= e.start[i] && address < e.end[i]) return i;
  return -1;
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

// One `mov` between a register and memory addressed by a register alone: [66] [REX without W]
// 88/89/8A/8B with ModRM mod 00 and neither a SIB byte nor RIP-relative addressing.
bool EmulateMove(int routine, greg_t *g, const siginfo_t *info) {
  const auto *p = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
  size_t i = 0;
  bool operand16 = false;
  if (p[i] == 0x66) operand16 = true, ++i;
  uint8_t rex = 0;
  if ((p[i] & 0xF0) == 0x40) rex = p[i++];
  if (rex & 0x08) return false;
  uint8_t opcode = p[i++];
  uint8_t modrm = p[i++];
  int mod = modrm >> 6, rm = modrm & 7;
  int reg = ((modrm >> 3) & 7) | ((rex & 0x04) ? 8 : 0);
  if (mod != 0 || rm == 4 || rm == 5) return false;
  int base = rm | ((rex & 0x01) ? 8 : 0);
  bool load;
  unsigned width;
  switch (opcode) {
    case 0x8A: load = true, width = 1; break;
    case 0x88: load = false, width = 1; break;
    case 0x8B: load = true, width = operand16 ? 2 : 4; break;
    case 0x89: load = false, width = operand16 ? 2 : 4; break;
    default: return false;
  }
  if (width == 1 && operand16) return false;
  static constexpr struct { bool load; unsigned width; } kExpected[] = {
      {true, 1}, {true, 2}, {true, 4}, {false, 1}, {false, 2}, {false, 4}};
  if (kExpected[routine].load != load || kExpected[routine].width != width) return false;
  uint64_t address = uint64_t(g[kGreg[base]]);
  if (reinterpret_cast<uint64_t>(info->si_addr) != address) return false;
  Bus &bus = World::Current().bus();
  if (load)
    SetRegister(g, reg, width, rex != 0, bus.Read(address, width));
  else
    bus.Write(address, width, GetRegister(g, reg, width, rex != 0));
  g[REG_RIP] += greg_t(i);
  return true;
}

bool Emulate(const Entry &e, greg_t *g, const siginfo_t *info) {
  int routine = RoutineAt(e, uintptr_t(g[REG_RIP]));
  const auto *p = reinterpret_cast<const uint8_t *>(g[REG_RIP]);
  switch (routine) {
    case kRead8: case kRead16: case kRead32: case kWrite8: case kWrite16: case kWrite32:
      return EmulateMove(routine, g, info);
    case kIoRead32: {
      // `in eax, dx` or `in eax, imm8`, the two forms the port constraint allows.
      if (info->si_code != SI_KERNEL || (p[0] != 0xED && p[0] != 0xE5)) return false;
      uint16_t port = p[0] == 0xED ? uint16_t(g[REG_RDX]) : p[1];
      SetRegister(g, 0, 4, false, World::Current().bus().IoRead(port, 4));
      g[REG_RIP] += p[0] == 0xED ? 1 : 2;
      return true;
    }
    case kReadTsc: {
      if (info->si_code != SI_KERNEL || p[0] != 0x0F || p[1] != 0x31) return false;
      uint64_t tsc = World::Current().DriverReadTsc();
      SetRegister(g, 0, 4, false, tsc & 0xFFFFFFFF);
      SetRegister(g, 2, 4, false, tsc >> 32);
      g[REG_RIP] += 2;
      return true;
    }
    default:
      return false;
  }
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
  if (!Emulate(*e, g, info))
    Crash(*e, RoutineAt(*e, rip) >= 0 ? "a facade instruction of no known form" : "SIGSEGV", g, info);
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
  World &world = World::Current();
  if (at == e->start[kSpinHint]) {
    // `pause` became int3 and left its second byte, a nop, to run.
    world.DriverSpinHint();
  } else {
    // The marker's `nop` became int3; its `ret` runs next.
    const char *name = reinterpret_cast<const char *>(g[REG_RCX]);
    if (uint8_t(g[REG_RDX]) == 0)
      world.BeginStep(e->image.name, name);
    else
      world.EndStep(name, EFI_STATUS(g[REG_R8]));
  }
}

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
    if (std::none_of(symbols.begin(), symbols.end(), [&](const ImageSymbol &y) { return y.name == name; })) {
      *error = std::string("the image has no ") + name;
      return false;
    }
  const Expected expected[] = {{"HwSpinHint", {0xF3, 0x90, 0xC3}}, {"HwTraceStep", {0x90, 0xC3}}};
  for (const Expected &x : expected) {
    // Present: every routine of kRoutineNames was found above.
    auto s = std::find_if(symbols.begin(), symbols.end(), [&](const ImageSymbol &y) { return y.name == x.name; });
    for (const ImageSymbol &other : symbols)
      if (other.rva == s->rva && other.name != x.name) {
        *error = std::string(x.name) + " is folded together with " + other.name;
        return false;
      }
    const PeSection *code = nullptr;
    for (const PeSection &section : layout.sections)
      if (section.executable && s->rva >= section.virtual_address &&
          s->rva + x.bytes.size() <= uint64_t(section.virtual_address) + section.raw_size)
        code = &section;
    if (code == nullptr ||
        std::memcmp(&file[code->raw_offset + (s->rva - code->virtual_address)], x.bytes.data(), x.bytes.size()) != 0) {
      *error = std::string(x.name) + " is not in the facade's form";
      return false;
    }
    out->push_back(PeMapping::Patch{s->rva, kInt3});
  }
  return true;
}

bool HardwareTrap::Add(const TrappedImage &image, std::string *error) {
  Entry entry{image, {}, {}};
  for (int i = 0; i < kCount; ++i) {
    const auto &symbols = *image.symbols;
    auto s = std::find_if(symbols.begin(), symbols.end(), [&](const ImageSymbol &x) { return x.name == kRoutineNames[i]; });
    if (s == symbols.end()) {
      *error = std::string("the image has no ") + kRoutineNames[i];
      return false;
    }
    // A routine ends where the next symbol starts.
    uint32_t end = uint32_t(image.end - image.base);
    for (const ImageSymbol &x : symbols)
      if (x.rva > s->rva && x.rva < end) end = x.rva;
    entry.start[i] = image.base + s->rva;
    entry.end[i] = image.base + end;
  }
  if (!Available(error)) return false;
  for (const auto &[base, size] : World::Current().bus().MemoryRanges())
    if (base < kChipsetHoleEnd && !Reserve(base, base + size, error)) return false;
  if (!g_armed && !Arm()) return false;
  g_entries.push_back(std::move(entry));
  return true;
}

void HardwareTrap::Remove(uintptr_t base) {
  std::erase_if(g_entries, [&](const Entry &e) { return e.image.base == base; });
  if (g_entries.empty() && g_armed) Disarm();
}

bool HardwareTrap::Armed() { return g_armed; }

}  // namespace sim

// The hardware trap of the shipping image: its accesses reach the bus like the host image's, the
// counter trap lives exactly as long as a world holds a PE image, and any other fault of the
// image is a crash named by its image offset and function.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sim/loader/hardware_trap.h"
#include "sim/loader/map_file.h"
#include "tests/support/fixture.h"

namespace {

using MmioRead32Fn = UINT32 (*)(UINT64);
using MmioWrite8Fn = VOID (*)(UINT64, UINT8);

class HardwareTrapTest : public test::BoardTest {};

// The facade's own routines, called white-box on the run's image: the same trace either way.
TEST_F(HardwareTrapTest, FacadeAccessesReachTheBusWithTheirNamesAndCost) {
  sim::LoadedImage &image = Load();
  auto read32 = image.Function<MmioRead32Fn>("HwMmioRead32");
  auto write8 = image.Function<MmioWrite8Fn>("HwMmioWrite8");
  size_t mark = world().trace().Mark();
  uint64_t start = world().clock().NowNs();
  EXPECT_EQ(read32(0xE00F8000), 0x0F1C8086u);  // the LPC bridge's vendor and device
  write8(0xE00F8044, 0x5A);
  EXPECT_EQ(read32(0xE00F8044) & 0xFF, 0x5Au);
  std::vector<sim::Access> accesses = world().trace().Since(mark);
  ASSERT_EQ(accesses.size(), 3u);
  EXPECT_TRUE(accesses[0].IsRead());
  EXPECT_EQ(accesses[0].width, 4);
  EXPECT_EQ(accesses[0].device, "pcie");
  EXPECT_TRUE(accesses[1].IsWrite());
  EXPECT_EQ(accesses[1].width, 1);
  EXPECT_EQ(accesses[1].value, 0x5Au);
  EXPECT_EQ(accesses[1].time_ns, start + world().bus().cost().mmio_ns);
  EXPECT_EQ(world().clock().NowNs(), start + 3 * world().bus().cost().mmio_ns);

  // Where nothing answers, the read floats high and the driver's fault is recorded.
  EXPECT_EQ(read32(0xD0000000), 0xFFFFFFFFu);
  ASSERT_EQ(world().guest_errors().size(), 1u);
  EXPECT_NE(world().guest_errors()[0].message.find("nothing is mapped"), std::string::npos);
  world().ClearGuestErrors();
}

TEST_F(HardwareTrapTest, CounterAndSpinHintFollowTheVirtualClock) {
  sim::LoadedImage &image = Load();
  auto tsc = image.Function<UINT64 (*)()>("HwReadTsc");
  auto spin = image.Function<VOID (*)()>("HwSpinHint");
  world().clock().AdvanceUs(1000);
  EXPECT_EQ(tsc(), world().ReadTsc());
  uint64_t before = world().clock().NowNs();
  spin();
  EXPECT_EQ(world().clock().NowNs(), before + world().bus().cost().spin_ns);
  EXPECT_EQ(tsc(), world().ReadTsc());
}

// The simulator's own counter reads and clocks keep working while the trap is armed, and no
// handler or counter trap outlives the world.
TEST_F(HardwareTrapTest, TheSimulatorsOwnClocksWorkAndNothingOutlivesTheWorld) {
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);
  Load();
  bool efi = sim::SelectedImage() == sim::ImageKind::kEfi;
  EXPECT_EQ(sim::HardwareTrap::Armed(), efi);
  int mode = 0;
  prctl(PR_GET_TSC, &mode);
  EXPECT_EQ(mode, efi ? PR_TSC_SIGSEGV : PR_TSC_ENABLE);
  uint64_t a = __rdtsc();
  auto t0 = std::chrono::steady_clock::now();
  uint64_t b = __rdtsc();
  EXPECT_GT(b, a);
  EXPECT_GE(std::chrono::steady_clock::now(), t0);

  world_.reset();
  EXPECT_FALSE(sim::HardwareTrap::Armed());
  prctl(PR_GET_TSC, &mode);
  EXPECT_EQ(mode, PR_TSC_ENABLE);
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  world_ = std::make_unique<sim::World>();
}

// A fault of the driver outside the facade is a crash, named by where it lies in the image.
TEST(HardwareTrapEfiOnlyTest, AFaultOfTheDriverIsACrashWithItsImageOffsetAndFunction) {
  if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  EXPECT_DEATH(
      {
        sim::World world;
        sim::LoadedImage &image = world.loader().Load({.path = sim::EfiImagePath()});
        image.Function<VOID (*)(EFI_GUID *, const EFI_GUID *)>("GuidCopy")(nullptr, nullptr);
      },
      "the driver crashed: SIGSEGV in tolvane.efi \\(load tolvane\\) at image offset 0x[0-9a-f]+, GuidCopy\\+0x[0-9a-f]+");
}

// The same instructions in other register forms: REX registers, a high byte register, 16-bit
// operands; each load changes exactly the bits the processor would.
class FacadeFormsEfiOnlyTest : public test::BoardTest {
 protected:
  void SetUp() override {
    if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  }
};

TEST_F(FacadeFormsEfiOnlyTest, OtherRegisterFormsAreDecodedWithTheProcessorsSemantics) {
  sim::LoadedImage &image = Load({.path = sim::EfiImagePath("facade-forms-1")});
  UINT64 *whole = image.Variable<UINT64>("mFormsRegister");
  EXPECT_EQ(image.Function<UINT8 (*)(UINT64)>("HwMmioRead8")(0xE00F8001), 0x80u);
  EXPECT_EQ(*whole, 0x111111111111805AULL);  // AH loaded, AL and the rest kept
  EXPECT_EQ(image.Function<UINT16 (*)(UINT64)>("HwMmioRead16")(0xE00F8002), 0x0F1Cu);
  EXPECT_EQ(*whole, 0xFFFFFFFFFFFF0F1CULL);  // R10W loaded, the rest kept
  EXPECT_EQ(image.Function<UINT32 (*)(UINT64)>("HwMmioRead32")(0xE00F8000), 0x0F1C8086u);
  EXPECT_EQ(*whole, 0x0F1C8086ULL);  // R11D loaded, the upper half cleared

  size_t mark = world().trace().Mark();
  image.Function<VOID (*)(UINT64, UINT8)>("HwMmioWrite8")(0xE00F8044, 0xA5);
  image.Function<VOID (*)(UINT64, UINT16)>("HwMmioWrite16")(0xE00F8044, 0x1234);
  image.Function<VOID (*)(UINT64, UINT32)>("HwMmioWrite32")(0xE00F8044, 0xCAFEF00D);
  std::vector<sim::Access> writes = world().trace().Since(mark);
  ASSERT_EQ(writes.size(), 3u);
  const struct {
    uint8_t width;
    uint64_t value;
  } expected[] = {{1, 0xA5}, {2, 0x1234}, {4, 0xCAFEF00D}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(writes[i].IsWrite());
    EXPECT_EQ(writes[i].address, 0xE00F8044u);
    EXPECT_EQ(writes[i].width, expected[i].width);
    EXPECT_EQ(writes[i].value, expected[i].value);
  }
}

// A form the facade does not use is no hardware access: the image stops with the instruction's
// offset, as a firmware engineer would want to find it.
TEST_F(FacadeFormsEfiOnlyTest, AFormOutsideTheFacadesIsACrashAtItsImageOffset) {
  sim::LoadedImage &image = Load({.path = sim::EfiImagePath("facade-forms-2")});
  auto read32 = image.Function<UINT32 (*)(UINT64)>("HwMmioRead32");
  EXPECT_DEATH(read32(0xE00F8000),
               "a facade instruction of no known form in tolvane-facade-forms-2.efi \\(load tolvane\\) at image "
               "offset 0x[0-9a-f]+, HwMmioRead32\\+0x[0-9a-f]+, address 0xe00f8000, instruction bytes 8b 41 04");
}

// Every register of the processor: the general ones in encoding order (RSP unused), the flags,
// the SSE registers.
struct alignas(16) RegisterFile {
  uint64_t gpr[16];
  uint64_t flags;
  uint64_t unused;
  uint8_t xmm[16][16];
};
static_assert(offsetof(RegisterFile, flags) == 128 && offsetof(RegisterFile, xmm) == 144);
constexpr int kRcx = 1, kRdx = 2, kRbx = 3, kRbp = 5, kRsi = 6, kRdi = 7;

// Calls `target` with the firmware convention and every register but RSP taken from `in`, and
// stores every register as the call left it in `out`.
extern "C" void CallWithRegisters(const RegisterFile *in, RegisterFile *out, const void *target);
asm(R"(
  .text
  .p2align 4
  .type CallWithRegisters, @function
CallWithRegisters:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rsi
  pushq %rdx
  subq $40, %rsp
  movdqu 144(%rdi), %xmm0
  movdqu 160(%rdi), %xmm1
  movdqu 176(%rdi), %xmm2
  movdqu 192(%rdi), %xmm3
  movdqu 208(%rdi), %xmm4
  movdqu 224(%rdi), %xmm5
  movdqu 240(%rdi), %xmm6
  movdqu 256(%rdi), %xmm7
  movdqu 272(%rdi), %xmm8
  movdqu 288(%rdi), %xmm9
  movdqu 304(%rdi), %xmm10
  movdqu 320(%rdi), %xmm11
  movdqu 336(%rdi), %xmm12
  movdqu 352(%rdi), %xmm13
  movdqu 368(%rdi), %xmm14
  movdqu 384(%rdi), %xmm15
  pushq 128(%rdi)
  popfq
  movq 0(%rdi), %rax
  movq 8(%rdi), %rcx
  movq 16(%rdi), %rdx
  movq 24(%rdi), %rbx
  movq 40(%rdi), %rbp
  movq 48(%rdi), %rsi
  movq 64(%rdi), %r8
  movq 72(%rdi), %r9
  movq 80(%rdi), %r10
  movq 88(%rdi), %r11
  movq 96(%rdi), %r12
  movq 104(%rdi), %r13
  movq 112(%rdi), %r14
  movq 120(%rdi), %r15
  movq 56(%rdi), %rdi
  call *40(%rsp)
  pushq %rax
  movq 56(%rsp), %rax
  movq %rcx, 8(%rax)
  movq %rdx, 16(%rax)
  movq %rbx, 24(%rax)
  movq %rbp, 40(%rax)
  movq %rsi, 48(%rax)
  movq %rdi, 56(%rax)
  movq %r8, 64(%rax)
  movq %r9, 72(%rax)
  movq %r10, 80(%rax)
  movq %r11, 88(%rax)
  movq %r12, 96(%rax)
  movq %r13, 104(%rax)
  movq %r14, 112(%rax)
  movq %r15, 120(%rax)
  popq 0(%rax)
  pushfq
  popq 128(%rax)
  movdqu %xmm0, 144(%rax)
  movdqu %xmm1, 160(%rax)
  movdqu %xmm2, 176(%rax)
  movdqu %xmm3, 192(%rax)
  movdqu %xmm4, 208(%rax)
  movdqu %xmm5, 224(%rax)
  movdqu %xmm6, 240(%rax)
  movdqu %xmm7, 256(%rax)
  movdqu %xmm8, 272(%rax)
  movdqu %xmm9, 288(%rax)
  movdqu %xmm10, 304(%rax)
  movdqu %xmm11, 320(%rax)
  movdqu %xmm12, 336(%rax)
  movdqu %xmm13, 352(%rax)
  movdqu %xmm14, 368(%rax)
  movdqu %xmm15, 384(%rax)
  addq $56, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size CallWithRegisters, .-CallWithRegisters
)");

// The translation at load, on the shipping image and its test variants: each call into the
// facade from inside the image, once its call site is bound, costs no trap and leaves every
// register, the flags and the SSE registers exactly as the trapped instruction leaves them.
class FacadeTranslationEfiOnlyTest : public test::BoardTest {
 protected:
  // Port 0x80, which the immediate form of the port read reads: each read answers the next value.
  struct CountingPort : sim::Device {
    uint32_t next = 0xC0DE0000;
    std::string_view Name() const override { return "counting-port"; }
    uint64_t Read(uint64_t, unsigned) override { return next++; }
    void Write(uint64_t, unsigned, uint64_t) override {}
    void Reset() override {}
  };

  void SetUp() override {
    if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  }
  void TearDown() override {
    BoardTest::TearDown();
    world_.reset();  // before the port it maps
  }
  // A fresh world and board for each run, so that both runs see the same virtual clock.
  sim::LoadedImage &Fresh(const std::string &variant, bool translate) {
    world_.reset();
    port_ = std::make_unique<CountingPort>();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    world().bus().MapIo(0x80, 4, *port_);
    return Load({.path = sim::EfiImagePath(variant), .translate_facade = translate});
  }
  std::unique_ptr<CountingPort> port_;
};

struct FacadeCall {
  const char *function;  // the image's caller of the facade routine
  uint64_t rcx, rdx;     // its arguments
};
// Through each form of the facade: reads and writes of every width, the port read (from DX, or
// from an immediate in the third variant), and
// the calibration's loop of port reads, counter reads and spin hints (the last two reached
// through a function that only jumps on to the facade).
constexpr FacadeCall kFacadeCalls[] = {
    {"RegRead8", 0xE00F8001, 0},     {"RegRead16", 0xE00F8002, 0},       {"RegRead32", 0xE00F8000, 0},
    {"RegWrite8", 0xE00F8044, 0xA5}, {"RegWrite16", 0xE00F8044, 0x1234}, {"RegWrite32", 0xE00F8044, 0xCAFEF00D},
    {"PortRead32", 0x408, 0},        {"CalibrateTscFrequency", 0, 0},
};

RegisterFile Patterns(const FacadeCall &call) {
  RegisterFile in{};
  for (int i = 0; i < 16; ++i) in.gpr[i] = 0x0101010101010101ULL * uint64_t(0x11 + i) ^ 0xF0F0;
  in.gpr[kRcx] = call.rcx;
  in.gpr[kRdx] = call.rdx;
  in.flags = 0x897;  // CF PF AF SF OF, and the bit that is always one
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 16; ++b) in.xmm[i][b] = uint8_t(0x40 + i * 16 + b);
  return in;
}

// In the second variant the 32-bit read is of a form the facade never uses, so it has no
// translation, and each routine after it in the facade's order is another one's neighbour in the
// list of translations than in the facade: a call bound by its place in either order alone goes
// to the wrong translation there.
TEST_F(FacadeTranslationEfiOnlyTest, ABoundCallSiteTrapsNoMoreAndLeavesTheRegistersAsTheTrapDoes) {
  for (const char *variant : {"", "facade-forms-1", "facade-forms-2", "facade-forms-3"}) {
    for (const FacadeCall &call : kFacadeCalls) {
      // That read stops the driver (see AFormOutsideTheFacadesIsACrashAtItsImageOffset).
      if (std::string(variant) == "facade-forms-2" && std::string(call.function) == "RegRead32") continue;
      SCOPED_TRACE(std::string(variant) + " " + call.function);
      const RegisterFile in = Patterns(call);
      RegisterFile out[2][3] = {};  // RSP stays zero: the harness keeps its own
      std::vector<sim::Access> accesses[2];
      uint64_t forms_register[2] = {};
      for (int translate = 0; translate < 2; ++translate) {
        sim::LoadedImage &image = Fresh(variant, translate == 1);
        size_t mark = world().trace().Mark();
        for (int n = 0; n < 3; ++n) {
          uint64_t trapped = sim::HardwareTrap::TrappedAccesses();
          CallWithRegisters(&in, &out[translate][n], image.Symbol(call.function));
          // The first call of a site traps (and binds it); the translated ones then trap no more.
          uint64_t traps = sim::HardwareTrap::TrappedAccesses() - trapped;
          if (translate == 1 && n > 0)
            EXPECT_EQ(traps, 0u) << "call " << n;
          else
            EXPECT_GE(traps, 1u) << "call " << n;
        }
        accesses[translate] = world().trace().Since(mark);
        if (image.HasSymbol("mFormsRegister")) forms_register[translate] = *image.Variable<UINT64>("mFormsRegister");
        if (std::string(variant) == "facade-forms-3" && std::string(call.function) == "PortRead32") {
          for (int n = 0; n < 3; ++n) EXPECT_EQ(out[translate][n].gpr[0], 0xC0DE0000u + n) << "call " << n;
        }
        for (const RegisterFile &o : out[translate]) {
          // The firmware convention's callee-saved registers, and every SSE register (nothing
          // in these paths touches one).
          for (int r : {kRbx, kRbp, kRsi, kRdi, 12, 13, 14, 15}) EXPECT_EQ(o.gpr[r], in.gpr[r]) << "register " << r;
          EXPECT_EQ(std::memcmp(o.xmm, in.xmm, sizeof in.xmm), 0);
        }
      }
      for (int n = 0; n < 3; ++n) {
        for (int r = 0; r < 16; ++r) EXPECT_EQ(out[1][n].gpr[r], out[0][n].gpr[r]) << "call " << n << " register " << r;
        EXPECT_EQ(out[1][n].flags, out[0][n].flags) << "call " << n;
        EXPECT_EQ(std::memcmp(out[1][n].xmm, out[0][n].xmm, sizeof in.xmm), 0) << "call " << n;
      }
      EXPECT_EQ(forms_register[1], forms_register[0]);
      ASSERT_EQ(accesses[1].size(), accesses[0].size());
      for (size_t i = 0; i < accesses[0].size(); ++i) {
        EXPECT_TRUE(accesses[1][i].SameAs(accesses[0][i])) << "access " << i;
        EXPECT_EQ(accesses[1][i].time_ns, accesses[0][i].time_ns) << "access " << i;
      }
    }
  }
}

// Two different images side by side, their calls interleaved: each bound call site reaches its
// own image's translation, whose routine is the one that image holds (the variant's 32-bit read
// leaves its register in mFormsRegister; the product image's touches nothing of the variant's).
TEST_F(FacadeTranslationEfiOnlyTest, ImagesSideBySideEachReachTheirOwnTranslations) {
  sim::LoadedImage &product = Fresh("", true);
  sim::LoadedImage &forms = Load({.name = "forms", .path = sim::EfiImagePath("facade-forms-1")});
  auto product_read = product.Function<UINT32 (*)(UINT64)>("RegRead32");
  auto forms_read = forms.Function<UINT32 (*)(UINT64)>("RegRead32");
  UINT64 *forms_register = forms.Variable<UINT64>("mFormsRegister");
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    uint64_t trapped = sim::HardwareTrap::TrappedAccesses();
    *forms_register = 0;
    EXPECT_EQ(product_read(0xE00F8000), 0x0F1C8086u);
    EXPECT_EQ(*forms_register, 0u);
    EXPECT_EQ(forms_read(0xE00F8000), 0x0F1C8086u);
    EXPECT_EQ(*forms_register, 0x0F1C8086u);
    // The first round binds both call sites.
    if (n > 0) {
      EXPECT_EQ(sim::HardwareTrap::TrappedAccesses(), trapped);
    }
  }
}

// A dropped image gives its translations back: loads far beyond what the simulator holds at once
// (each one's routines in turn) are all still translated.
TEST_F(FacadeTranslationEfiOnlyTest, EveryLoadIsTranslatedHoweverManyCameBefore) {
  for (int load = 0; load < 150; ++load) {
    SCOPED_TRACE(load);
    sim::LoadedImage &image = Fresh("", true);
    auto read32 = image.Function<UINT32 (*)(UINT64)>("RegRead32");
    EXPECT_EQ(read32(0xE00F8000), 0x0F1C8086u);  // binds the call site
    uint64_t trapped = sim::HardwareTrap::TrappedAccesses();
    EXPECT_EQ(read32(0xE00F8000), 0x0F1C8086u);
    ASSERT_EQ(sim::HardwareTrap::TrappedAccesses(), trapped);
  }
}

// Where the facade's instruction would not fault, the routine's own instruction runs: host memory
// is read as it is, and an address where nothing lies still reaches the bus through the trap.
TEST_F(FacadeTranslationEfiOnlyTest, AnAccessThatWouldNotFaultRunsAsTheRoutinesOwnInstruction) {
  sim::LoadedImage &image = Fresh("facade-forms-1", true);
  auto read32 = image.Function<UINT32 (*)(UINT64)>("RegRead32");
  EXPECT_EQ(read32(0xE00F8000), 0x0F1C8086u);  // binds the call site
  UINT64 *host = image.Variable<UINT64>("mFormsRegister");
  *host = 0x1234567876543210ULL;
  size_t mark = world().trace().Mark();
  uint64_t trapped = sim::HardwareTrap::TrappedAccesses();
  EXPECT_EQ(read32(reinterpret_cast<uintptr_t>(host)), 0x76543210u);
  EXPECT_TRUE(world().trace().Since(mark).empty());
  EXPECT_EQ(sim::HardwareTrap::TrappedAccesses(), trapped);

  EXPECT_EQ(read32(0xD0000000), 0xFFFFFFFFu);
  EXPECT_EQ(sim::HardwareTrap::TrappedAccesses(), trapped + 1);
  ASSERT_EQ(world().guest_errors().size(), 1u);
  EXPECT_NE(world().guest_errors()[0].message.find("nothing is mapped"), std::string::npos);
  world().ClearGuestErrors();
}

// The load-time decode is the trap's: the routines in a known form are translated, the 32-bit read
// with a displacement is not (so it traps, and ends in the crash report above).
TEST(FacadeTranslationDecodeEfiOnlyTest, OnlyRoutinesOfAKnownFormAreTranslated) {
  if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  const std::vector<std::string> all = {"HwMmioRead8",  "HwMmioRead16", "HwMmioRead32", "HwMmioWrite8",
                                        "HwMmioWrite16", "HwMmioWrite32", "HwIoRead32",  "HwReadTsc",
                                        "HwSpinHint",   "HwTraceStep"};
  for (const char *variant : {"", "facade-forms-1", "facade-forms-2", "facade-forms-3"}) {
    SCOPED_TRACE(variant);
    std::string path = sim::EfiImagePath(variant);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sim::PeLayout layout;
    std::vector<sim::ImageSymbol> symbols;
    std::string error;
    ASSERT_TRUE(sim::ParsePeImage(file, &layout, &error)) << error;
    ASSERT_TRUE(sim::ReadMapFile(path.substr(0, path.size() - 4) + ".map", &symbols, &error)) << error;
    std::vector<std::string> names;
    for (const sim::TranslatedRoutine &r : sim::HardwareTrap::Translate(file, layout, symbols)) names.push_back(r.routine);
    std::vector<std::string> expected = all;
    if (std::string(variant) == "facade-forms-2") std::erase(expected, "HwMmioRead32");
    EXPECT_EQ(names, expected);
  }
}

}  // namespace

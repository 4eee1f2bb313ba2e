// The hardware trap of the shipping image: its accesses reach the bus like the host image's, the
// counter trap lives exactly as long as a world holds a PE image, and any other fault of the
// image is a crash named by its image offset and function.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <x86intrin.h>

#include <chrono>

#include "sim/loader/hardware_trap.h"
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

}  // namespace

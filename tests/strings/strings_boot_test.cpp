// Whole boots of the built-in board: all ten initialisers in their order, the published TSC
// frequency, and the identity strings of the board's version data table in every language of
// list B; a second driver that finds the frequency entry; the board without its HII protocols.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "sim/boards/strings_board.h"
#include "sim/chipset/acpi_pm_timer.h"
#include "sim/firmware/hii_database.h"
#include "tests/strings/hii_test_support.h"
#include "tests/support/fixture.h"

namespace {

using strings_test::U16;

// Kept at namespace scope so that the captureless lambda set as the world's TSC hook can count
// into it.
uint64_t g_tsc_reads = 0;

// The world keeps one step list for all images, so this filters by image name. Order is kept,
// which lets callers index the result by initialiser position.
std::vector<sim::ImageStep> StepsOf(sim::World &world, const std::string &image) {
  std::vector<sim::ImageStep> steps;
  for (const auto &step : world.steps())
    if (step.image == image) steps.push_back(step);
  return steps;
}

// Gives the first step of that name. A step that never ran gives nullopt, which equals no status,
// so comparing the result with an expected code fails instead of passing by accident.
std::optional<EFI_STATUS> StepStatus(sim::World &world, const std::string &image, const std::string &name) {
  for (const auto &step : StepsOf(world, image))
    if (step.name == name) return step.status;
  return std::nullopt;
}

class StringsBootTest : public test::BoardTest {
 protected:
  explicit StringsBootTest(const sim::BoardOptions &options = {}) : BoardTest(options) {}
  sim::HiiDatabase &Hii() { return *world().Find<sim::HiiDatabase>(); }
  std::optional<std::u16string> String(const EFI_GUID &list, const std::string &language, EFI_STRING_ID id) {
    return Hii().String(Hii().FindByGuid(list), language, id);
  }
};

TEST_F(StringsBootTest, RunsAllTenInitialisersAndSetsTheBoardsIdentityInEveryLanguage) {
  sim::LoadedImage &image = Boot();

  std::vector<std::string> names;
  for (const auto &step : StepsOf(world(), image.name())) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ServiceTables", "PointerRegistrationInit", "DxeServices",
                                             "InitializeTscFrequency", "SpiInitialize", "LocateHiiProtocols",
                                             "InitializeFlashDevice", "RegisterStringPackagesA",
                                             "RegisterStringPackagesB", "BootScriptInit"}));
  for (const auto &step : StepsOf(world(), image.name())) EXPECT_EQ(step.status, EFI_SUCCESS) << step.name;

  auto *hz = static_cast<UINT64 *>(firmware().FindConfigurationTable(gTscFrequencyTableGuid));
  ASSERT_NE(hz, nullptr);
  // Calibration takes its window as 1 ms but closes it at the first poll past 3579 timer ticks, so
  // the result tends high. Closing at 3584 ticks against 3579.5 per ms gives about +1250 ppm,
  // inside the 1500 allowed.
  EXPECT_NEAR(double(*hz), double(sim::kDefaultTscHz), double(sim::kDefaultTscHz) * 1500e-6);

  ASSERT_NE(Hii().FindByGuid(gStringPackageListAGuid), nullptr);
  ASSERT_NE(Hii().FindByGuid(gStringPackageListBGuid), nullptr);
  for (const char *language : {"en-US", "fr-FR", "zh-TW", "ja-JP"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(String(gStringPackageListBGuid, language, 11), U16(sim::kDefaultVersionTexts.firmware_version));
    EXPECT_EQ(String(gStringPackageListBGuid, language, 12), U16(sim::kDefaultVersionTexts.product));
    EXPECT_EQ(String(gStringPackageListBGuid, language, 13), U16(sim::kDefaultVersionTexts.code_base_version));
  }
  // The lists and the frequency entry stay after the driver unloads.
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Hii().Handles().size(), 2u);
  EXPECT_NE(firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
}

TEST_F(StringsBootTest, ASecondDriverTakesTheFrequencyFromTheFirstsEntry) {
  Boot();
  // The address is kept, not the value, so the check at the end can tell the first driver's entry
  // from a new one holding the same frequency.
  const void *entry = firmware().FindConfigurationTable(gTscFrequencyTableGuid);
  size_t entries = firmware().configuration_table().size();

  sim::LoadedImage &second = Load(sim::LoadOptions{.name = "second"});
  // Hook, counter and trace mark are set after the first boot and before the second start, so the
  // first driver's own calibration is not counted.
  world().on_driver_tsc_read = [] { ++g_tsc_reads; };
  g_tsc_reads = 0;
  size_t mark = world().trace().Mark();
  second.Start();

  std::vector<sim::ImageStep> steps = StepsOf(world(), "second");
  ASSERT_GE(steps.size(), 4u);
  ASSERT_EQ(steps[3].name, "InitializeTscFrequency");
  // No virtual time passes in the step: a calibration would have spent at least the cost of its
  // port reads.
  EXPECT_EQ(steps[3].end_ns, steps[3].start_ns);
  for (const auto &a : world().trace().Since(mark)) {
    EXPECT_NE(a.space, sim::AddressSpace::kIo);
    // This is the LPC bridge's ACPI base register, which calibration reads before it polls the
    // timer.
    EXPECT_NE(a.address, 0xE00F8040u);
  }
  EXPECT_EQ(g_tsc_reads, 0u);
  EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), entry);
  EXPECT_EQ(firmware().configuration_table().size(), entries);
}

class StringsBootWithoutHiiTest : public StringsBootTest {
 protected:
  StringsBootWithoutHiiTest() : StringsBootTest(sim::BoardOptions{.hii = sim::Arrival::kNever}) {}
};

TEST_F(StringsBootWithoutHiiTest, BootsWithoutRegisteringOrReadingTheVersionTable) {
  // Marked before the load, so accesses made while loading are covered as well as those of the
  // start.
  size_t mark = world().trace().Mark();
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(StepStatus(world(), image.name(), "RegisterStringPackagesA"), EFI_SUCCESS);
  // Only list B's step reports the absent protocols; list A's succeeds though neither makes a
  // database call. Boot still expects EFI_SUCCESS from the image as a whole.
  EXPECT_EQ(StepStatus(world(), image.name(), "RegisterStringPackagesB"), EFI_ABORTED);
  EXPECT_TRUE(Hii().calls().empty());
  for (const auto &a : world().trace().Since(mark))
    EXPECT_FALSE(a.address >= sim::kVersionTableAddress && a.address < sim::kVersionTableAddress + 0x100);
  EXPECT_NE(Services(), nullptr);
}

TEST_F(StringsBootTest, ARefusedListBAbortsItsStepAndSetsNoIdentity) {
  // Must be set before Boot, as registration happens during the start. The step reports
  // EFI_ABORTED, not the status given here.
  Hii().RefuseNewPackageList(gStringPackageListBGuid, EFI_OUT_OF_RESOURCES);
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(StepStatus(world(), image.name(), "RegisterStringPackagesB"), EFI_ABORTED);
  EXPECT_NE(Hii().FindByGuid(gStringPackageListAGuid), nullptr);
  EXPECT_EQ(Hii().FindByGuid(gStringPackageListBGuid), nullptr);
  // List A did register, so this also shows that the identity strings are not written to it
  // instead.
  EXPECT_TRUE(Hii().CallsOf("SetString").empty());
  EXPECT_NE(Services(), nullptr);
}

}  // namespace

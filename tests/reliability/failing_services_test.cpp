// Every firmware service the driver calls failing, on each of its calls, with each status its
// definition lets it return: the boot and unload of every shipped board, the S3 cycle with an SMM
// instance, and every chipset service call. Allocations failing for want of memory are the
// allocation sweep's; here they fail with their other statuses.
#include <cstdio>

#include "tests/reliability/fault_scenarios.h"

namespace {

using reliability::SweepFigures;

std::vector<EFI_STATUS> StatusesOf(const sim::FaultSiteInfo &info) {
  std::vector<EFI_STATUS> statuses = info.statuses;
  bool allocation = info.site == sim::FaultSite::kAllocatePool || info.site == sim::FaultSite::kAllocatePages ||
                    info.site == sim::FaultSite::kSmramAllocatePool;
  if (allocation) std::erase(statuses, EFI_OUT_OF_RESOURCES);
  return statuses;
}

void SweepEverySite(const reliability::Board &board, const reliability::Scenario &scenario, SweepFigures &figures) {
  for (const sim::FaultSiteInfo &info : sim::FaultSites())
    reliability::SweepSite(board, scenario, info.site, StatusesOf(info), figures);
}

void Report(const std::string &what, const SweepFigures &figures) {
  std::printf("failing services, %s: %llu runs, %llu failed calls, %llu with a finding\n", what.c_str(),
              static_cast<unsigned long long>(figures.runs), static_cast<unsigned long long>(figures.points),
              static_cast<unsigned long long>(figures.findings));
}

TEST(FaultSites, EachSiteIsListedOnceInItsPlace) {
  ASSERT_EQ(sim::FaultSites().size(), static_cast<size_t>(sim::FaultSite::kCount));
  for (size_t i = 0; i < sim::FaultSites().size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(sim::FaultSites()[i].site), i);
    for (EFI_STATUS status : sim::FaultSites()[i].statuses) EXPECT_TRUE(EFI_ERROR(status)) << sim::FaultSites()[i].name;
  }
}

class FailingServices : public ::testing::TestWithParam<reliability::Board> {};

TEST_P(FailingServices, BootAndUnload) {
  SweepFigures figures;
  SweepEverySite(GetParam(), reliability::BootScenario(), figures);
  Report("boot of " + GetParam().name, figures);
  EXPECT_GT(figures.points, 0u);
}

TEST_P(FailingServices, S3Cycle) {
  SKIP_WITHOUT_S3_CYCLE(GetParam());
  SweepFigures figures;
  SweepEverySite(GetParam(), reliability::S3Scenario(), figures);
  Report("S3 cycle of " + GetParam().name, figures);
  EXPECT_GT(figures.points, 0u);
}

TEST_P(FailingServices, EveryServiceCall) {
  SweepFigures figures;
  for (const reliability::ServiceCall &call : reliability::ServiceCallsOf(GetParam().config))
    SweepEverySite(GetParam(), reliability::ServiceScenario(call), figures);
  Report("services of " + GetParam().name, figures);
  EXPECT_GT(figures.points, 0u);
}

INSTANTIATE_TEST_SUITE_P(ShippedBoards, FailingServices, ::testing::ValuesIn(reliability::ShippedBoards()),
                         reliability::BoardTestName);

}  // namespace

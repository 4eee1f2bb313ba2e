// Every pool, page and SMRAM allocation of the driver failing in turn: the whole boot and unload of
// every shipped board, its S3 cycle with an SMM instance, and every chipset service call.
#include <cstdio>

#include "tests/reliability/fault_scenarios.h"

namespace {

using reliability::SweepFigures;
using sim::FaultSite;

// The sites are swept one at a time, each by its own SweepSite call, so a run for one site is not
// also a sweep of another.
constexpr FaultSite kAllocations[] = {FaultSite::kAllocatePool, FaultSite::kAllocatePages,
                                      FaultSite::kSmramAllocatePool};

// The casts make each figure match its %llu whatever integer type the field has.
void Report(const char *what, const SweepFigures &figures) {
  std::printf("%s: %llu runs, %llu allocations failed, %llu with a finding\n", what,
              static_cast<unsigned long long>(figures.runs), static_cast<unsigned long long>(figures.points),
              static_cast<unsigned long long>(figures.findings));
}

class AllocationSweep : public ::testing::TestWithParam<reliability::Board> {};

TEST_P(AllocationSweep, BootAndUnload) {
  // One set of figures goes through all three sites, so the check at the end is on the sites
  // together and not on each one.
  SweepFigures figures;
  for (FaultSite site : kAllocations)
    reliability::SweepSite(GetParam(), reliability::BootScenario(), site, {EFI_OUT_OF_RESOURCES}, figures);
  Report(("allocation sweep, boot of " + GetParam().name).c_str(), figures);
  // With no allocation failed the sweep would pass having tested nothing, so zero points is a
  // failure.
  EXPECT_GT(figures.points, 0u) << "the boot allocates nothing";
}

TEST_P(AllocationSweep, S3Cycle) {
  // Stands ahead of the sweep so that a skipped board is not held to the check on points below.
  SKIP_WITHOUT_S3_CYCLE(GetParam());
  SweepFigures figures;
  for (FaultSite site : kAllocations)
    reliability::SweepSite(GetParam(), reliability::S3Scenario(), site, {EFI_OUT_OF_RESOURCES}, figures);
  Report(("allocation sweep, S3 cycle of " + GetParam().name).c_str(), figures);
  EXPECT_GT(figures.points, 0u);
}

TEST_P(AllocationSweep, EveryServiceCall) {
  SweepFigures figures;
  // Each call is swept once per site, so 5 calls make 15 sweeps. The figures span them all: a
  // service that allocates nothing does not fail the test as long as another one does allocate.
  for (const reliability::ServiceCall &call : reliability::ServiceCallsOf(GetParam().config))
    for (FaultSite site : kAllocations)
      reliability::SweepSite(GetParam(), reliability::ServiceScenario(call), site, {EFI_OUT_OF_RESOURCES}, figures);
  Report(("allocation sweep, services of " + GetParam().name).c_str(), figures);
  EXPECT_GT(figures.points, 0u);
}

// Each test above runs once per board, so 2 boards give 6 tests. GoogleTest needs the names from
// BoardTestName to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ShippedBoards, AllocationSweep, ::testing::ValuesIn(reliability::ShippedBoards()),
                         reliability::BoardTestName);

}  // namespace

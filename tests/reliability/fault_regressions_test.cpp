// Failures that sweeps run into, each in its smallest setting, and the fault a driver can make
// there: what would go wrong, and what the driver must do instead.
#include <gtest/gtest.h>

#include "sim/s3/suspend_resume.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

class FaultRegressions : public S3Test {
 protected:
  sim::FaultPlan &Faults() { return firmware().faults(); }
};

// A TSC frequency block the configuration table refuses is freed, not kept reachable from nowhere.
TEST_F(FaultRegressions, ATscBlockTheConfigurationTableRefusedIsFreed) {
  Faults().At(sim::FaultSite::kInstallConfigurationTable).FailEvery();
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
  auto pool = firmware().memory().LivePool("tolvane");
  ASSERT_EQ(pool.size(), 1u) << "only the chipset services table stays";
  EXPECT_EQ(pool[0].address, reinterpret_cast<uintptr_t>(Services()));
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(firmware().memory().LivePool("tolvane").empty());
}

// Without an event, no null event goes on to RegisterProtocolNotify or SignalEvent.
TEST_F(FaultRegressions, WithoutAnEventNothingIsRegisteredOrSignalled) {
  Faults().At(sim::FaultSite::kCreateEvent).FailEvery();
  Faults().At(sim::FaultSite::kRegisterProtocolNotify).FailNth(1);  // must not be reached
  Boot(sim::LoadOptions{}).Unload();
  EXPECT_TRUE(Faults().injected().size() >= 1);
  for (const sim::InjectedFault &fault : Faults().injected()) EXPECT_EQ(fault.site, sim::FaultSite::kCreateEvent);
  EXPECT_EQ(firmware().EventCount(), 0u);
}

// When the notification's own signal finds the protocol and closes its event, the initialiser must
// not hold the closed event, or the unload closes it a second time.
TEST_F(FaultRegressions, AnEventItsOwnSignalClosedIsNotHeld) {
  Faults().At(sim::FaultSite::kLocateProtocol).FailNth(2);
  sim::LoadedImage &image = Boot();
  ASSERT_EQ(Faults().injected().size(), 1u);
  ASSERT_EQ(Faults().injected()[0].detail, "pointer registration");
  EXPECT_NE(*image.Variable<void *>("PointerRegistration"), nullptr) << "found by the signal";
  EXPECT_EQ(*image.Variable<EFI_EVENT>("PointerRegistrationEvent"), nullptr);
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
}

// A version record the handle refused is not named in the withdrawal, which would make every
// unload fail.
TEST_F(FaultRegressions, AnImageWhoseVersionRecordWasRefusedStillUnloads) {
  Faults().RefuseInstall(gEfiDriverSupportedEfiVersionProtocolGuid);
  sim::LoadedImage &image = Boot();
  EXPECT_FALSE(*image.Variable<BOOLEAN>("mDriverVersionInstalled"));
  ASSERT_NE(Services(), nullptr);
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Services(), nullptr);
  auto pool = firmware().memory().LivePool("tolvane");
  ASSERT_EQ(pool.size(), 1u) << "only the TSC frequency the configuration table holds stays";
  EXPECT_EQ(reinterpret_cast<void *>(pool[0].address), firmware().FindConfigurationTable(gTscFrequencyTableGuid));
}

// The component name protocols go in the same withdrawal as the chipset services: withdrawn by a
// second call after the services were freed, a refusal would leave the image discarded with both
// still pointing into it.
TEST_F(FaultRegressions, ARefusedWithdrawalOfTheNameProtocolsKeepsTheImageWhole) {
  sim::LoadedImage &image = Boot();
  CHIPSET_SERVICES_PROTOCOL *services = Services();
  Faults().RefuseUninstall(gEfiComponentName2ProtocolGuid);
  // The multiple uninstall reports any refusal as EFI_INVALID_PARAMETER, having put back what it took.
  EXPECT_EQ(image.Unload(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services(), services);
  for (const EFI_GUID *guid : {&gEfiComponentNameProtocolGuid, &gEfiComponentName2ProtocolGuid,
                               &gEfiDriverSupportedEfiVersionProtocolGuid, &gChipsetServicesProtocolGuid})
    EXPECT_NE(firmware().FindProtocol(image.handle(), *guid), nullptr) << sim::GuidName(*guid);

  Faults().RefuseUninstall(gEfiComponentName2ProtocolGuid, false);
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(firmware().FindProtocol(image.handle(), gEfiComponentNameProtocolGuid), nullptr);
  EXPECT_EQ(Services(), nullptr);
}

// An append after takeover whose script box update is refused must not leave the box disagreeing
// with its own records (the new length with the old terminate record, or the old length with the
// new record), which resume would replay as nothing at all.
class LockedAppendRefused : public FaultRegressions, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LockedAppendRefused, TakesTheRecordBackAndResumeStillReplaysTheLockedTable) {
  sim::LoadedImage &dxe = Boot();
  sim::LoadedImage &smm = BootSmm();
  const uint16_t unlock = 0x0001;
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &unlock), EFI_SUCCESS);
  Smm().ReadyToLock();
  auto *state = *smm.Variable<BootScriptState *>("CurrentScriptState");
  const std::vector<uint8_t> at_lock = Bytes(state, 37);
  const std::vector<uint8_t> box_at_lock = Handler().Find(gScriptLockBoxGuid)->bytes;

  // The first append after lock sends the new length, then the record with its terminate record.
  Faults().At(sim::FaultSite::kLockBoxHandler).FailNth(GetParam(), EFI_ACCESS_DENIED);
  const uint32_t ids = 0x72708086;
  EXPECT_NE(Append(smm, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  ASSERT_EQ(Faults().injected().size(), 1u);
  EXPECT_EQ(state->UsedLength, 34u);
  EXPECT_EQ(Bytes(state, 37), at_lock) << "the table is as it was at lock";
  const sim::LockBox *box = Handler().Find(gScriptLockBoxGuid);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->bytes, box_at_lock) << "and so is the script box";

  sim::ResumeResult resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  ASSERT_EQ(resume.writes.size(), 1u);
  EXPECT_EQ(resume.writes[0].address, s3test::kEhciLock);

  // The next append goes in whole.
  EXPECT_EQ(Append(smm, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  EXPECT_EQ(resume.writes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(HeaderOrRecordHead, LockedAppendRefused, ::testing::Values(1u, 2u),
                         [](const auto &info) { return info.param == 1 ? "TheNewLength" : "TheRecord"; });

}  // namespace

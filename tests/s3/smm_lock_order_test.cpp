// The firmware locks SMM in a DXE SMM ready-to-lock handler of its own. Which of the driver's and
// the firmware's handlers runs first decides whether the driver's table reaches the lock boxes; an
// SMM instance reaches the handler from SMM, never through the communication layer, and does not
// save what the DXE driver could not.
#include <gtest/gtest.h>

#include "sim/s3/suspend_resume.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

class SmmLockOrderTest : public S3Test {
 protected:
  // The platform's PCI driver programs the IDs, then the platform signals ready-to-lock.
  void ProgramAndLock() {
    ASSERT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
    Smm().ReadyToLock();
  }
  std::vector<sim::SmmCommunicateCall> CallsBy(const std::string &caller) {
    std::vector<sim::SmmCommunicateCall> calls;
    for (const auto &call : Communication().calls())
      if (call.caller == caller) calls.push_back(call);
    return calls;
  }
};

TEST_F(SmmLockOrderTest, DispatchedBeforeTheLockTheDriverSavesItsThreeBoxes) {
  Boot();
  ProgramAndLock();
  EXPECT_TRUE(Smm().smm_locked());
  ASSERT_EQ(Handler().requests().size(), 5u);
  for (const auto &request : Handler().requests()) EXPECT_EQ(request.status, EFI_SUCCESS);
  EXPECT_NE(Handler().Find(gScriptLockBoxGuid), nullptr);
  EXPECT_NE(Handler().Find(gBootTimeScriptLockBoxGuid), nullptr);
  EXPECT_NE(Handler().Find(gScriptAddressLockBoxGuid), nullptr);
  EXPECT_TRUE(sim::SuspendAndResume(world()).ok());
  EXPECT_EQ(Ehci().subsystem_ids(), 0x72708086u);
}

TEST_F(SmmLockOrderTest, DispatchedAfterTheSmmIplItsSavesAreRefusedAndTheScriptIsLost) {
  Smm().RegisterLockHandler();  // as the SMM IPL, dispatched before the driver, registers it
  Boot();
  ProgramAndLock();
  // The driver closed its table, but SMM was locked before its notification ran: the requests
  // from its stack, in boot services memory, never reach the handler.
  EXPECT_EQ(SharedState()->Locked, 1u);
  std::vector<sim::SmmCommunicateCall> calls = CallsBy("tolvane");
  ASSERT_EQ(calls.size(), 5u);
  for (const auto &call : calls) EXPECT_EQ(call.status, EFI_ACCESS_DENIED);
  EXPECT_TRUE(Handler().requests().empty());
  EXPECT_TRUE(Handler().boxes().empty());

  sim::ResumeResult result = sim::SuspendAndResume(world());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.fault->reason.find("no script address lock box"), std::string::npos);
  EXPECT_EQ(Ehci().subsystem_ids(), 0u);
}

TEST_F(SmmLockOrderTest, TheSmmInstanceReachesTheHandlerFromSmmWithItsRequestsOnTheSmmStack) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  ProgramAndLock();
  ASSERT_EQ(Handler().boxes().size(), 3u) << "the DXE driver saved before the lock";
  const size_t requests = Handler().requests().size();

  const uint32_t ids = 0x11112222;
  const uint32_t used = SharedState()->UsedLength;
  EXPECT_EQ(Append(smm, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  EXPECT_TRUE(CallsBy("tolvane-smm").empty()) << "nothing through the communication layer";
  ASSERT_EQ(Handler().requests().size(), requests + 2);
  for (size_t i = requests; i < requests + 2; ++i) {
    const sim::LockBoxRequestRecord &request = Handler().requests()[i];
    EXPECT_EQ(request.caller, "tolvane-smm");
    EXPECT_TRUE(request.from_smm);
    EXPECT_EQ(request.status, EFI_SUCCESS);
  }
  auto *taken_over = *smm.Variable<BootScriptState *>("CurrentScriptState");
  EXPECT_EQ(taken_over->UsedLength, used + 23);
  EXPECT_TRUE(Smm().callouts().empty());
}

TEST_F(SmmLockOrderTest, WithTheLockFirstTheSmmInstanceTakesNothingOverAndNothingIsSaved) {
  Smm().RegisterLockHandler();
  Boot();
  sim::LoadedImage &smm = BootSmm();
  ProgramAndLock();
  // SMM ready-to-lock reached the SMM instance before the DXE notification ran: the table was not
  // locked, so it took nothing over. The DXE driver then closed the table, and its saves were refused.
  EXPECT_EQ(SharedState()->Locked, 1u);
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_TRUE(CallsBy("tolvane-smm").empty());
  ASSERT_EQ(CallsBy("tolvane").size(), 5u);
  for (const auto &call : CallsBy("tolvane")) EXPECT_EQ(call.status, EFI_ACCESS_DENIED);
  EXPECT_TRUE(Handler().boxes().empty());
  EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Smm().callouts().empty());
}

}  // namespace

// An instance of the driver loaded in SMM: its SMRAM copy of the state record, the takeover at SMM
// ready-to-lock, appends after lock kept in step with the script lock box, and the restore from
// the boot-time box when the table memory was changed behind its back.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

class BootScriptSmmTest : public S3Test {
 protected:
  // A DXE driver with one 21-byte record, an SMM instance, and the platform's lock sequence.
  void BootAndLock() {
    dxe_ = &Boot();
    smm_ = &BootSmm();
    const uint16_t value = 0x0101;
    ASSERT_EQ(Append(*dxe_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
    Smm().ReadyToLock();
    state_ = *smm_->Variable<BootScriptState *>("CurrentScriptState");
  }
  EFI_STATUS SmmAppend(uint32_t value) {
    return Append(*smm_, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &value);
  }

  sim::LoadedImage *dxe_ = nullptr;
  sim::LoadedImage *smm_ = nullptr;
  BootScriptState *state_ = nullptr;
};

TEST_F(BootScriptSmmTest, TheSmmInstanceKeepsItsCopyInSmramAndTakesTheTableOverAtLock) {
  BootAndLock();
  auto *smram_state = *smm_->Variable<BootScriptState *>("SmramScriptState");
  ASSERT_NE(smram_state, nullptr);
  EXPECT_TRUE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(smram_state), sizeof(BootScriptState)));
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), reinterpret_cast<uint64_t>(smram_state));
  ASSERT_EQ(Smm().smram().Live("tolvane-smm").size(), 1u);
  EXPECT_EQ(Smm().smram().Live("tolvane-smm")[0].type, EfiRuntimeServicesData);
  EXPECT_TRUE(Smm().smram().Live("tolvane").empty());
  EXPECT_EQ(*dxe_->Variable<BootScriptState *>("SmramScriptState"), nullptr);

  EXPECT_EQ(state_, smram_state);
  EXPECT_EQ(state_->TableAddress, SharedState()->TableAddress);
  EXPECT_EQ(state_->UsedLength, 34u);
  EXPECT_EQ(state_->Locked, 1u);
  EXPECT_EQ(state_->InSmram, 1u);
  EXPECT_EQ(SharedState()->InSmram, 0u);
  EXPECT_EQ(*smm_->Variable<UINT64>("SavedScriptLength"), 37u);
}

TEST_F(BootScriptSmmTest, AppendsAfterTakeoverReplaceTheTerminateAndUpdateTheScriptBoxInOrder) {
  BootAndLock();
  size_t mark = Handler().requests().size();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);

  // The record stands where the terminate record stood, with a new terminate record behind it.
  EXPECT_EQ(state_->UsedLength, 34u + 23u);
  EXPECT_EQ(Table(state_)[34], 0x02);
  EXPECT_EQ(Table(state_)[36], 23);
  EXPECT_EQ(Table(state_)[57], 0xFF);
  EXPECT_EQ(HeaderLength(state_), 60u);
  sim::DecodedBootScript script = Decode(state_);
  ASSERT_FALSE(script.fault) << script.fault->reason;
  EXPECT_EQ(script.records.size(), 4u);

  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[0].arguments[0], 5u);
  EXPECT_EQ(requests[0].arguments[2], 4u);
  EXPECT_EQ(requests[1].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[1].arguments[0], 34u);
  EXPECT_EQ(requests[1].arguments[2], 3u);
  for (const auto &request : requests) {
    EXPECT_EQ(request.guid, gScriptLockBoxGuid);
    EXPECT_EQ(request.status, EFI_SUCCESS);
    EXPECT_EQ(request.caller, "tolvane-smm");
  }
  const sim::LockBox *script_box = Handler().Find(gScriptLockBoxGuid);
  ASSERT_EQ(script_box->bytes.size(), 37u) << "the script box never grows";
  EXPECT_EQ(std::vector<uint8_t>(script_box->bytes.begin() + 34, script_box->bytes.end()),
            (std::vector<uint8_t>{0x02, 0x00, 23}));
  uint32_t boxed_length;
  std::memcpy(&boxed_length, script_box->bytes.data() + 5, 4);
  EXPECT_EQ(boxed_length, 60u);
  EXPECT_EQ(Handler().Find(gBootTimeScriptLockBoxGuid)->bytes[34], 0xFF) << "the boot-time box keeps the lock state";

  mark = Handler().requests().size();
  ASSERT_EQ(SmmAppend(0x11112222), EFI_SUCCESS);
  requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments[0], 5u);
  std::memcpy(&boxed_length, script_box->bytes.data() + 5, 4);
  EXPECT_EQ(boxed_length, 83u);
}

TEST_F(BootScriptSmmTest, AChangedHeaderLengthRestoresTheTableFromTheBootTimeBox) {
  BootAndLock();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  const std::vector<uint8_t> at_lock = Handler().Find(gBootTimeScriptLockBoxGuid)->bytes;
  const uint32_t forged = 1000;
  std::memcpy(Table(state_) + 5, &forged, 4);
  std::memset(Table(state_) + 13, 0xCC, 21);  // the record of boot time, altered too

  size_t mark = Handler().requests().size();
  ASSERT_EQ(SmmAppend(0x33334444), EFI_SUCCESS);

  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].operation, LOCK_BOX_OPERATION_RESTORE);
  EXPECT_EQ(requests[0].guid, gBootTimeScriptLockBoxGuid);
  EXPECT_EQ(requests[0].arguments[0], state_->TableAddress);
  EXPECT_EQ(requests[0].arguments[1], 37u);
  EXPECT_EQ(requests[1].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[1].arguments[0], 0u);
  EXPECT_EQ(requests[1].arguments[2], 37u);
  EXPECT_EQ(requests[2].arguments[0], 5u);
  EXPECT_EQ(requests[3].arguments[0], 34u);

  // The record added after lock is gone; the new one takes its place.
  EXPECT_EQ(state_->UsedLength, 57u);
  EXPECT_EQ(std::vector<uint8_t>(Table(state_), Table(state_) + 5), std::vector<uint8_t>(at_lock.begin(), at_lock.begin() + 5));
  EXPECT_EQ(std::memcmp(Table(state_) + 13, at_lock.data() + 13, 21), 0);
  sim::DecodedBootScript script = Decode(state_);
  ASSERT_FALSE(script.fault) << script.fault->reason;
  ASSERT_EQ(script.records.size(), 4u);
  EXPECT_EQ(script.records[2].data, (std::vector<uint8_t>{0x44, 0x44, 0x33, 0x33}));
  std::vector<uint8_t> expected_box = at_lock;
  const uint32_t length = 60;
  std::memcpy(expected_box.data() + 5, &length, 4);
  std::memcpy(expected_box.data() + 34, Table(state_) + 34, 3);
  EXPECT_EQ(Handler().Find(gScriptLockBoxGuid)->bytes, expected_box);
}

TEST_F(BootScriptSmmTest, AFailedRestoreNeverCopiesTheAlteredTableIntoTheScriptBox) {
  BootAndLock();
  const std::vector<uint8_t> script_at_lock = Handler().Find(gScriptLockBoxGuid)->bytes;
  Handler().Discard(gBootTimeScriptLockBoxGuid);
  const uint32_t forged = 1000;
  std::memcpy(Table(state_) + 5, &forged, 4);
  std::memset(Table(state_) + 13, 0xCC, 21);

  size_t mark = Handler().requests().size();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].operation, LOCK_BOX_OPERATION_RESTORE);
  EXPECT_EQ(requests[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(requests[1].arguments[0], 5u);
  EXPECT_EQ(requests[2].arguments[0], 34u);
  const std::vector<uint8_t> &box = Handler().Find(gScriptLockBoxGuid)->bytes;
  EXPECT_EQ(std::memcmp(box.data() + 13, script_at_lock.data() + 13, 21), 0);
}

TEST_F(BootScriptSmmTest, ARecordThatDoesNotFitIsRefusedButTheLengthIsStillSent) {
  BootAndLock();
  // After lock all four pages are usable: 34 + 64 x 255 + 27 + 3 fills the 16384 bytes exactly.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(AppendOfLength(*smm_, 255), EFI_SUCCESS);
  ASSERT_EQ(AppendOfLength(*smm_, 27), EFI_SUCCESS);
  EXPECT_EQ(state_->UsedLength + 3u, 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(Table(state_)[4 * EFI_PAGE_SIZE - 3], 0xFF);
  const BootScriptState before = *state_;
  const std::vector<uint8_t> table = Bytes(state_, 4 * EFI_PAGE_SIZE);

  size_t mark = Handler().requests().size();
  EXPECT_EQ(AppendOfLength(*smm_, 19), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(state_, &before, sizeof before), 0);
  EXPECT_EQ(Bytes(state_, 4 * EFI_PAGE_SIZE), table);
  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments[0], 5u);
}

TEST_F(BootScriptSmmTest, ASecondSmmInstanceAdoptsTheCopyAnotherAlreadyFilled) {
  BootAndLock();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);  // the first instance's record, at 34
  sim::LoadedImage &second = BootSmm("tolvane-smm-2");
  EXPECT_EQ(*second.Variable<BootScriptState *>("SmramScriptState"), state_);
  // The SMM core runs the second instance's notification after the first one has appended.
  auto notify = second.Function<EFI_SMM_NOTIFY_FN>("OnSmmReadyToLock");
  EFI_STATUS notified = EFI_DEVICE_ERROR;
  Smm().RunInSmm([&] { notified = notify(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); }, second.name());
  ASSERT_EQ(notified, EFI_SUCCESS);
  EXPECT_EQ(*second.Variable<BootScriptState *>("CurrentScriptState"), state_);
  EXPECT_EQ(state_->UsedLength, 57u) << "the first instance's record is kept";

  size_t mark = Handler().requests().size();
  const uint32_t ids = 0x11112222;
  ASSERT_EQ(Append(second, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  EXPECT_EQ(state_->UsedLength, 80u);
  for (const auto &request : RequestsSince(mark)) EXPECT_NE(request.operation, LOCK_BOX_OPERATION_RESTORE);
  sim::DecodedBootScript script = Decode(state_);
  ASSERT_FALSE(script.fault) << script.fault->reason;
  ASSERT_EQ(script.records.size(), 5u);
  EXPECT_EQ(script.records[2].data, (std::vector<uint8_t>{0x86, 0x80, 0x70, 0x72}));
  EXPECT_EQ(script.records[3].data, (std::vector<uint8_t>{0x22, 0x22, 0x11, 0x11}));
}

TEST_F(BootScriptSmmTest, WithoutSmramForItsCopyTheSmmInstanceStaysOnTheSharedRecord) {
  Boot();
  Smm().pool_allocation().FailNth(1);
  sim::LoadedImage &smm = BootSmm();
  EFI_STATUS init_status = EFI_SUCCESS;
  for (const sim::ImageStep &step : world().steps())
    if (step.image == "tolvane-smm" && step.name == "BootScriptInit") init_status = step.status;
  EXPECT_EQ(init_status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Smm().notifications().empty());
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), SharedState());
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), 0u);
}

TEST_F(BootScriptSmmTest, LockBeforeAnyRecordLeavesTheSmmInstanceNothingToAppendTo) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  Smm().ReadyToLock();
  EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
}

TEST_F(BootScriptSmmTest, UnloadUnhooksTheSmmNotification) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  ASSERT_EQ(Smm().notifications().size(), 1u);
  ASSERT_EQ(smm.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(Smm().notifications().empty());
  Smm().ReadyToLock();
}

// The SMM instance's initialiser succeeds with its SMRAM copy made and its notification hooked.
TEST_F(BootScriptSmmTest, TheSmmInstancesBootScriptInitSucceeds) {
  Boot();
  BootSmm();
  const sim::ImageStep *init = nullptr;
  for (const sim::ImageStep &step : world().steps())
    if (step.image == "tolvane-smm" && step.name == "BootScriptInit") init = &step;
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->status, EFI_SUCCESS);
  EXPECT_EQ(Smm().notifications().size(), 1u);
}

// A second SMM ready-to-lock after an append of the instance takes nothing over again: the saved
// length and the table stay as the append left them.
TEST_F(BootScriptSmmTest, ASecondSmmReadyToLockAfterAnAppendChangesNothing) {
  BootAndLock();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  const BootScriptState before = *state_;
  const std::vector<uint8_t> table = Bytes(state_, state_->UsedLength + 3);
  const size_t requests = Handler().requests().size();
  auto notify = smm_->Function<EFI_SMM_NOTIFY_FN>("OnSmmReadyToLock");
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Smm().RunInSmm([&] { status = notify(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); }, smm_->name());
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(*smm_->Variable<UINT64>("SavedScriptLength"), 37u);
  EXPECT_EQ(std::memcmp(state_, &before, sizeof before), 0);
  EXPECT_EQ(Bytes(state_, before.UsedLength + 3), table);
  EXPECT_EQ(Handler().requests().size(), requests);
}

// The firmware locks SMM before the DXE notification runs: the SMM instance's SMM ready-to-lock
// closes and saves the table, and the DXE notification after it finds it locked. Saved once.
TEST_F(BootScriptSmmTest, SmmReadyToLockBeforeTheDxeNotificationClosesAndSavesOnce) {
  Smm().RegisterLockHandler();
  dxe_ = &Boot();
  smm_ = &BootSmm();
  const uint16_t value = 0x0101;
  ASSERT_EQ(Append(*dxe_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
  Smm().ReadyToLock();
  BootScriptState *shared = SharedState();
  EXPECT_EQ(shared->Locked, 1u);
  EXPECT_EQ(HeaderLength(shared), 37u);
  EXPECT_EQ(Table(shared)[34], 0xFF) << "one terminate record, where the records end";
  ASSERT_EQ(Handler().requests().size(), 5u) << "save, attributes, save, save, attributes: once";
  for (const auto &request : Handler().requests()) {
    EXPECT_EQ(request.status, EFI_SUCCESS);
    EXPECT_EQ(request.caller, "tolvane-smm");
  }
  for (const auto &call : Communication().calls()) EXPECT_NE(call.caller, "tolvane") << "the DXE driver sent nothing";
  EXPECT_EQ(*smm_->Variable<BootScriptState *>("CurrentScriptState"), *smm_->Variable<BootScriptState *>("SmramScriptState"));
}

// After takeover all pages are usable, and the terminate record must stay inside them: with 257
// bytes left, a 255-byte record (with its 3-byte terminate record) does not fit, a 254-byte one does.
TEST_F(BootScriptSmmTest, TheLargestRecordsKeepTheTerminateRecordInsideThePages) {
  BootAndLock();
  for (int i = 0; i < 63; ++i) ASSERT_EQ(AppendOfLength(*smm_, 255), EFI_SUCCESS);
  ASSERT_EQ(AppendOfLength(*smm_, 28), EFI_SUCCESS);
  ASSERT_EQ(state_->UsedLength, 4 * EFI_PAGE_SIZE - 257);
  EXPECT_EQ(AppendOfLength(*smm_, 255), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state_->UsedLength, 4 * EFI_PAGE_SIZE - 257);
  EXPECT_EQ(AppendOfLength(*smm_, 254), EFI_SUCCESS);
  EXPECT_EQ(state_->UsedLength + 3, 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(Table(state_)[4 * EFI_PAGE_SIZE - 3], 0xFF);
  EXPECT_EQ(HeaderLength(state_), 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(state_->PageCount, 4u);
}

}  // namespace

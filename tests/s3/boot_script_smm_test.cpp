// An instance of the driver loaded in SMM: what it keeps in SMRAM, its takeover at SMM
// ready-to-lock and the checks before it, its appends after lock kept in step with the script
// lock box from its own copies, and the restore from the boot-time box when the table memory was
// changed behind its back. Nothing of it may call out of SMRAM once its entry has returned.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "sim/s3/suspend_resume.h"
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
    ASSERT_NE(state_, nullptr);
  }
  EFI_STATUS SmmAppend(uint32_t value) {
    return Append(*smm_, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &value);
  }
  // The status of the SMM instance's BootScriptInit, as the boot report shows it.
  EFI_STATUS SmmInitStatus() {
    const sim::ImageStep *init = nullptr;
    for (const sim::ImageStep &step : world().steps())
      if (step.image == "tolvane-smm" && step.name == "BootScriptInit") init = &step;
    EXPECT_NE(init, nullptr);
    return init == nullptr ? EFI_ABORTED : init->status;
  }
  const sim::LockBox &ScriptBox() { return *Handler().Find(gScriptLockBoxGuid); }
  uint32_t BoxedLength() {
    uint32_t length;
    std::memcpy(&length, ScriptBox().bytes.data() + 5, 4);
    return length;
  }
  std::vector<uint8_t> Boxed(size_t offset, size_t length) {
    const std::vector<uint8_t> &bytes = ScriptBox().bytes;
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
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
  EXPECT_EQ(state_->PageCount, 4u);
  EXPECT_EQ(state_->Locked, 1u);
  EXPECT_EQ(state_->InSmram, 1u);
  EXPECT_EQ(SharedState()->InSmram, 0u);
  EXPECT_EQ(*smm_->Variable<UINT64>("SavedScriptLength"), 37u);
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
  // The takeover asked the script address box where the table is, from SMM.
  auto requests = Handler().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().operation, LOCK_BOX_OPERATION_RESTORE);
  EXPECT_EQ(requests.back().guid, gScriptAddressLockBoxGuid);
  EXPECT_EQ(requests.back().caller, "tolvane-smm");
  EXPECT_EQ(requests.back().status, EFI_SUCCESS);
}

// Loaded in SMM, the image publishes nothing a caller outside SMM could reach.
TEST_F(BootScriptSmmTest, AnImageLoadedInSmmInstallsNoProtocolAndNoUnloadHandler) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  for (const EFI_GUID &guid : {gChipsetServicesProtocolGuid, gEfiComponentNameProtocolGuid,
                               gEfiComponentName2ProtocolGuid, gEfiDriverSupportedEfiVersionProtocolGuid}) {
    EXPECT_EQ(firmware().FindProtocol(smm.handle(), guid), nullptr) << sim::GuidName(guid);
  }
  // Nothing in the protocol database points into SMRAM: neither an interface nor a member of one.
  for (EFI_HANDLE handle : firmware().Handles()) {
    for (const sim::ProtocolEntry &entry : firmware().ProtocolsOn(handle)) {
      EXPECT_FALSE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(entry.interface), 8)) << sim::GuidName(entry.guid);
    }
  }
  EXPECT_EQ(smm.loaded_image().Unload, nullptr);
  EXPECT_EQ(smm.Unload(), EFI_UNSUPPORTED);
}

TEST_F(BootScriptSmmTest, AppendsAfterTakeoverGoIntoTheScriptBoxWholeFromSmram) {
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

  // The new length, then the record with its terminate record, both from the SMM stack.
  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[0].arguments[0], 5u);
  EXPECT_EQ(requests[0].arguments[2], 4u);
  EXPECT_EQ(requests[1].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[1].arguments[0], 34u);
  EXPECT_EQ(requests[1].arguments[2], 23u + 3u);
  for (const auto &request : requests) {
    EXPECT_EQ(request.guid, gScriptLockBoxGuid);
    EXPECT_EQ(request.status, EFI_SUCCESS);
    EXPECT_EQ(request.caller, "tolvane-smm");
    EXPECT_TRUE(Smm().smram().Overlaps(request.arguments[1], request.arguments[2])) << "sent from SMRAM";
  }
  EXPECT_EQ(ScriptBox().bytes.size(), 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(Boxed(0, 60), Bytes(state_, 60));
  EXPECT_EQ(Handler().Find(gBootTimeScriptLockBoxGuid)->bytes.size(), 37u);
  EXPECT_EQ(Handler().Find(gBootTimeScriptLockBoxGuid)->bytes[34], 0xFF) << "the boot-time box keeps the lock state";

  ASSERT_EQ(SmmAppend(0x11112222), EFI_SUCCESS);
  EXPECT_EQ(BoxedLength(), 83u);
  EXPECT_EQ(Boxed(0, 83), Bytes(state_, 83));
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
}

// A record added after lock and altered in ACPI NVS afterwards comes back from the locked copy: the
// EHCI function's lock register, written 0 after lock, stays 0 after resume.
TEST_F(BootScriptSmmTest, ARecordAddedAfterLockAndAlteredInAcpiNvsIsReplayedAsAppended) {
  BootAndLock();
  const uint16_t closed = 0;
  ASSERT_EQ(Append(*smm_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &closed), EFI_SUCCESS);
  Table(state_)[34 + 19] = 0x01;  // the record's data byte, changed by the operating system

  sim::ResumeResult resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  ASSERT_EQ(resume.writes.size(), 2u);
  EXPECT_EQ(resume.writes[1].value, 0u);
  EXPECT_EQ(Ehci().lock_register(), 0u);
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

  // The boot-time box back into the table, the script box's terminate record of lock back, then
  // the append; nothing is copied from the table into the script box.
  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].operation, LOCK_BOX_OPERATION_RESTORE);
  EXPECT_EQ(requests[0].guid, gBootTimeScriptLockBoxGuid);
  EXPECT_EQ(requests[0].arguments[0], state_->TableAddress);
  EXPECT_EQ(requests[0].arguments[1], 37u);
  EXPECT_EQ(requests[1].operation, LOCK_BOX_OPERATION_UPDATE);
  EXPECT_EQ(requests[1].arguments[0], 34u);
  EXPECT_EQ(requests[1].arguments[2], 3u);
  EXPECT_EQ(requests[2].arguments[0], 5u);
  EXPECT_EQ(requests[3].arguments[0], 34u);
  for (size_t i = 1; i < requests.size(); ++i)
    EXPECT_TRUE(Smm().smram().Overlaps(requests[i].arguments[1], requests[i].arguments[2])) << i;

  // The record added after lock is gone; the new one takes its place.
  EXPECT_EQ(state_->UsedLength, 57u);
  EXPECT_EQ(std::memcmp(Table(state_) + 13, at_lock.data() + 13, 21), 0);
  sim::DecodedBootScript script = Decode(state_);
  ASSERT_FALSE(script.fault) << script.fault->reason;
  ASSERT_EQ(script.records.size(), 4u);
  EXPECT_EQ(script.records[2].data, (std::vector<uint8_t>{0x44, 0x44, 0x33, 0x33}));
  EXPECT_EQ(Boxed(0, 60), Bytes(state_, 60));
}

// An adversarial writer changes ACPI NVS between two handler requests of one append: what the box
// receives comes from SMRAM all the same.
class AdversarialWriterTest : public BootScriptSmmTest {
 protected:
  // Runs `write` once, after the `nth` request from now has been answered.
  void AfterRequest(size_t nth, std::function<void()> write) {
    size_t target = Handler().requests().size() + nth;
    Handler().AfterEachRequest([this, target, write](const sim::LockBoxRequestRecord &) {
      if (Handler().requests().size() == target) write();
    });
  }
};

TEST_F(AdversarialWriterTest, TheBoxedHeaderLengthIsTheOneThisInstanceKeeps) {
  BootAndLock();
  // Between the length and the record: the table's header says 81.
  AfterRequest(1, [this] {
    const uint32_t forged = 81;
    std::memcpy(Table(state_) + 5, &forged, 4);
  });
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  Handler().AfterEachRequest(nullptr);
  EXPECT_EQ(BoxedLength(), 60u);
  const std::vector<uint8_t> table = Bytes(state_, 60);
  EXPECT_EQ(Boxed(34, 26), std::vector<uint8_t>(table.begin() + 34, table.end()));
}

TEST_F(AdversarialWriterTest, ARestoredTableChangedBeforeTheNextRequestNeverReachesTheScriptBox) {
  BootAndLock();
  const uint32_t forged = 1000;
  std::memcpy(Table(state_) + 5, &forged, 4);
  // Right after the boot-time box was restored into ACPI NVS, the boot-time record's data changes.
  AfterRequest(1, [this] { Table(state_)[13 + 19] = 0x00; });
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  Handler().AfterEachRequest(nullptr);
  EXPECT_EQ(ScriptBox().bytes[13 + 19], 0x01) << "the script box kept the record as locked";

  sim::ResumeResult resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  ASSERT_EQ(resume.writes.size(), 2u);
  EXPECT_EQ(resume.writes[0].value, 0x0101u);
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
  EXPECT_EQ(ScriptBox().bytes, table) << "every record after lock lies in the box";

  size_t mark = Handler().requests().size();
  EXPECT_EQ(AppendOfLength(*smm_, 19), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(std::memcmp(state_, &before, sizeof before), 0);
  EXPECT_EQ(Bytes(state_, 4 * EFI_PAGE_SIZE), table);
  auto requests = RequestsSince(mark);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments[0], 5u);
  EXPECT_EQ(BoxedLength(), 4 * EFI_PAGE_SIZE);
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

// The handler's answer decides: an append whose requests it refuses is taken back and refused.
TEST_F(BootScriptSmmTest, AnAppendTheHandlerRefusesAfterLockIsTakenBack) {
  BootAndLock();
  Handler().set_smm_requests_after_lock(sim::SmmRequestsAfterLock::kRefuse);
  const std::vector<uint8_t> box = ScriptBox().bytes;
  const std::vector<uint8_t> table = Bytes(state_, 37);
  EXPECT_EQ(SmmAppend(0x72708086), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(state_->UsedLength, 34u);
  EXPECT_EQ(Bytes(state_, 37), table);
  EXPECT_EQ(ScriptBox().bytes, box);
  for (const auto &request : Handler().requests()) {
    if (request.caller == "tolvane-smm" && request.operation == LOCK_BOX_OPERATION_UPDATE) {
      EXPECT_EQ(request.status, EFI_ACCESS_DENIED);
    }
  }
}

TEST_F(BootScriptSmmTest, ASecondSmmInstanceAdoptsTheCopyAnotherAlreadyFilled) {
  BootAndLock();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);  // the first instance's record, at 34
  sim::LoadedImage &second = BootSmm("tolvane-smm-2");
  // The copy is shared through the SMM protocol database, which only SMM code writes.
  EXPECT_EQ(*second.Variable<BootScriptState *>("SmramScriptState"), state_);
  EXPECT_EQ(Smm().LocateSmmProtocol(gBootScriptSmramStateGuid), state_);
  // The SMM core runs the second instance's notification after the first one has appended.
  auto notify = second.Function<EFI_SMM_NOTIFY_FN>("OnSmmReadyToLock");
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Smm().RunInSmm([&] { status = notify(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); }, second.name());
  ASSERT_EQ(status, EFI_SUCCESS);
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
  EXPECT_EQ(Boxed(0, 83), Bytes(state_, 83));
}

// Without an SMRAM copy that later instances can find, an instance takes nothing over: one that
// could not be allocated, or could not be published in the SMM protocol database.
TEST_F(BootScriptSmmTest, WithoutASharedSmramCopyTheSmmInstanceTakesNothingOver) {
  for (sim::FaultSite site : {sim::FaultSite::kSmramAllocatePool, sim::FaultSite::kSmmInstallProtocol}) {
    SCOPED_TRACE(sim::FaultSiteOf(site).name);
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    Boot();
    firmware().faults().At(site).FailNth(1);
    sim::LoadedImage &smm = BootSmm();
    EXPECT_EQ(SmmInitStatus(), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Smm().notifications().empty());
    EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
    EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), 0u);
    EXPECT_TRUE(Smm().smram().Live("tolvane-smm").empty()) << "nothing kept in SMRAM";
    EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
  }
}

// Before its takeover an SMM instance appends nothing: the table of boot time grows through boot
// services. Loaded before any DXE driver, it finds no shared record and stays without one.
TEST_F(BootScriptSmmTest, BeforeItsTakeoverAnSmmInstanceAppendsNothing) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SharedState()->TableAddress, 0u);
  EXPECT_TRUE(Smm().callouts().empty());
}

TEST_F(BootScriptSmmTest, LoadedBeforeAnyDxeInstanceItFindsNoRecordAndCreatesNone) {
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(SmmInitStatus(), EFI_NOT_FOUND);
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE), 0u);
  EXPECT_TRUE(Smm().notifications().empty());
  EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
}

TEST_F(BootScriptSmmTest, LockBeforeAnyRecordLeavesTheSmmInstanceNothingToAppendTo) {
  Boot();
  sim::LoadedImage &smm = BootSmm();
  Smm().ReadyToLock();
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
}

// The SMM instance's initialiser succeeds with its SMRAM copy made and its notification hooked.
TEST_F(BootScriptSmmTest, TheSmmInstancesBootScriptInitSucceeds) {
  Boot();
  BootSmm();
  EXPECT_EQ(SmmInitStatus(), EFI_SUCCESS);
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

// SMM ready-to-lock before DXE SMM ready-to-lock, which the platform's order never does: the table
// is not locked yet, so nothing is taken over, and nothing is called out of SMRAM to find out.
TEST_F(BootScriptSmmTest, SmmReadyToLockBeforeTheTableIsLockedTakesNothingOver) {
  dxe_ = &Boot();
  smm_ = &BootSmm();
  const uint16_t value = 0x0101;
  ASSERT_EQ(Append(*dxe_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
  Smm().SignalSmmReadyToLock();
  EXPECT_EQ(*smm_->Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(SharedState()->Locked, 0u);
  EXPECT_TRUE(Handler().requests().empty() ||
              Handler().requests().back().guid == gScriptAddressLockBoxGuid) << "at most the address was asked for";
  EXPECT_EQ(AppendOfLength(*smm_, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
}

// Each check of the takeover, failed on its own: nothing is taken over, nothing is written, and
// every later append is refused.
struct TakeoverCase {
  const char *name;
  std::function<void(BootScriptState &shared, sim::World &world)> alter;
};

class TakeoverChecks : public BootScriptSmmTest, public ::testing::WithParamInterface<TakeoverCase> {};

TEST_P(TakeoverChecks, AFailedCheckTakesNothingOverAndRefusesEveryAppend) {
  dxe_ = &Boot();
  smm_ = &BootSmm();
  const uint16_t value = 0x0101;
  ASSERT_EQ(Append(*dxe_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
  // Between the DXE driver's last save and the SMM lock the shared record is changed.
  std::vector<uint8_t> box;
  Handler().AfterEachRequest([&](const sim::LockBoxRequestRecord &request) {
    if (request.operation != LOCK_BOX_OPERATION_SET_ATTRIBUTES || !(request.guid == gScriptAddressLockBoxGuid)) return;
    GetParam().alter(*SharedState(), world());
    box = ScriptBox().bytes;
  });
  Smm().ReadyToLock();
  Handler().AfterEachRequest(nullptr);
  ASSERT_FALSE(box.empty());

  auto *smram_state = *smm_->Variable<BootScriptState *>("SmramScriptState");
  EXPECT_EQ(*smm_->Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(smram_state->TableAddress, 0u) << "nothing copied into SMRAM";
  EXPECT_EQ(AppendOfLength(*smm_, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ScriptBox().bytes, box);
  EXPECT_TRUE(Smm().callouts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    SharedRecord, TakeoverChecks,
    ::testing::Values(
        TakeoverCase{"NotLocked", [](BootScriptState &s, sim::World &) { s.Locked = 0; }},
        TakeoverCase{"TableInSmram",
                     [](BootScriptState &s, sim::World &w) {
                       void *block = nullptr;
                       w.Find<sim::SmmCore>()->smram().Allocate(EfiRuntimeServicesData, 4 * EFI_PAGE_SIZE, &block,
                                                                "other-smm-driver");
                       s.TableAddress = reinterpret_cast<uint64_t>(block);
                     }},
        TakeoverCase{"TableRunsIntoSmram",
                     [](BootScriptState &s, sim::World &w) {
                       s.TableAddress = w.Find<sim::SmmCore>()->smram().base() - EFI_PAGE_SIZE;
                     }},
        TakeoverCase{"UsedLengthPastThePages", [](BootScriptState &s, sim::World &) { s.UsedLength = 4 * EFI_PAGE_SIZE - 2; }},
        TakeoverCase{"UsedLengthBelowTheHeader", [](BootScriptState &s, sim::World &) { s.UsedLength = 5; }},
        TakeoverCase{"NoPages", [](BootScriptState &s, sim::World &) { s.PageCount = 0; }},
        TakeoverCase{"WrappingTable", [](BootScriptState &s, sim::World &) { s.TableAddress = ~0ULL - EFI_PAGE_SIZE; }},
        TakeoverCase{"NotWhereTheAddressBoxSays",
                     [](BootScriptState &s, sim::World &w) {
                       uint64_t pages = 0;
                       std::string error;
                       w.firmware().memory().AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 4, &pages, "attacker",
                                                           &error);
                       std::memcpy(reinterpret_cast<void *>(pages), reinterpret_cast<void *>(s.TableAddress),
                                   4 * EFI_PAGE_SIZE);
                       s.TableAddress = pages;
                     }},
        // The address box restores fewer bytes than an address: the 4 it gives are the table's
        // address below 4 GiB, yet a short answer is no address.
        TakeoverCase{"ShortAddressBox",
                     [](BootScriptState &, sim::World &w) {
                       auto *box = const_cast<sim::LockBox *>(w.Find<sim::LockBoxHandler>()->Find(gScriptAddressLockBoxGuid));
                       box->bytes.resize(4);
                     }},
        TakeoverCase{"NoAddressBox",
                     [](BootScriptState &, sim::World &w) {
                       w.Find<sim::LockBoxHandler>()->Discard(gScriptAddressLockBoxGuid);
                     }}),
    [](const ::testing::TestParamInfo<TakeoverCase> &info) { return std::string(info.param.name); });

// The SMRAM copy's address in the configuration database is published, never adopted: pointed
// before the instance loads at ACPI NVS (with a record there that claims a table in another SMM
// driver's SMRAM) or at another SMM driver's SMRAM itself, the instance makes a copy of its own,
// takes the real table over, and writes nothing into the memory it was pointed at.
TEST_F(BootScriptSmmTest, AnSmramCopyAddressFromTheConfigurationDatabaseIsNeverAdopted) {
  for (bool into_smram : {false, true}) {
    SCOPED_TRACE(into_smram ? "another SMM driver's SMRAM" : "ACPI NVS");
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    dxe_ = &Boot();
    auto *other = static_cast<uint8_t *>(Smm().AllocateForDriver("other-smm-driver", 64));
    const std::vector<uint8_t> other_before(other, other + 64);
    uint64_t pointed = reinterpret_cast<uint64_t>(other);
    if (!into_smram) {
      std::string error;
      ASSERT_EQ(firmware().memory().AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 1, &pointed, "attacker", &error),
                EFI_SUCCESS);
      *reinterpret_cast<BootScriptState *>(pointed) = BootScriptState{reinterpret_cast<uint64_t>(other), 13, 1, 1, 1};
    }
    const std::vector<uint8_t> pointed_before(reinterpret_cast<uint8_t *>(pointed),
                                              reinterpret_cast<uint8_t *>(pointed) + sizeof(BootScriptState));
    Pcd().Set64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE, pointed);

    smm_ = &BootSmm();
    auto *smram_state = *smm_->Variable<BootScriptState *>("SmramScriptState");
    EXPECT_NE(reinterpret_cast<uint64_t>(smram_state), pointed);
    EXPECT_TRUE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(smram_state), sizeof(BootScriptState)));
    const uint16_t value = 0x0101;
    ASSERT_EQ(Append(*dxe_, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
    Smm().ReadyToLock();
    state_ = *smm_->Variable<BootScriptState *>("CurrentScriptState");
    ASSERT_EQ(state_, smram_state);
    EXPECT_EQ(state_->TableAddress, SharedState()->TableAddress);
    ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);

    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(pointed),
                                   reinterpret_cast<uint8_t *>(pointed) + sizeof(BootScriptState)),
              pointed_before);
    EXPECT_EQ(std::vector<uint8_t>(other, other + 64), other_before);
    EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
  }
}

TEST_F(BootScriptSmmTest, WithoutTheSmramMapNothingCanBeCheckedAndNothingIsTakenOver) {
  Smm().Uninstall();
  Smm().Install(/*access2=*/false);
  Boot();
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(SmmInitStatus(), EFI_NOT_FOUND);
  Smm().ReadyToLock();
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
}

// Once boot services are gone the SMM instance still appends: it needs nothing of them.
TEST_F(BootScriptSmmTest, AppendsAfterExitBootServicesCallNothingOutsideSmram) {
  BootAndLock();
  firmware().ExitBootServices();
  ASSERT_EQ(SmmAppend(0x72708086), EFI_SUCCESS);
  ASSERT_EQ(SmmAppend(0x11112222), EFI_SUCCESS);
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
  for (const auto &call : Communication().calls()) EXPECT_NE(call.caller, "tolvane-smm");
  EXPECT_EQ(Boxed(0, 83), Bytes(state_, 83));
  sim::ResumeResult resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  EXPECT_EQ(Ehci().subsystem_ids(), 0x11112222u);
}

}  // namespace

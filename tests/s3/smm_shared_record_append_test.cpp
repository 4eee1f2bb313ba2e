// The shared-record S3 cycle with an SMM instance, as measured on OVMF's SMM build
// (scripts/uefi-runs/ovmf-smm-s3-append.sh): the platform hands tolvane.efi the firmware's own state
// record, and the firmware closes and saves that table at its own lock without marking the record
// locked. The SMM instance then asks the lock box handler nothing at SMM ready-to-lock and takes
// nothing over, its append from inside SMM after the lock is refused with EFI_OUT_OF_RESOURCES and
// leaves the table as it was, and resume replays the DXE driver's three records and writes nothing
// for the refused one. Reproduced on both images, with the handler answering requests in SMRAM or
// ignoring them as OVMF's does: it is never asked.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/s3/suspend_resume.h"
#include "tests/s3/lock_box_requests.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

// A register of the function at 0:29.0 that none of the DXE driver's records writes.
constexpr uint64_t kAppendRegister = 0xE0000000 + (29u << 15) + 0x90;
constexpr uint16_t kPages = 4;

class SharedRecordAppendTest : public S3Test, public ::testing::WithParamInterface<sim::SmmRequestsInSmram> {
 protected:
  SharedRecordAppendTest() { Handler().set_smm_requests_in_smram(GetParam()); }

  // The firmware's record and table as its first boot script write leaves them: the header alone in
  // four reserved pages, the record on the page after them; handed to the driver as token 0x30000.
  BootScriptState *FirmwareRecord() {
    uint64_t pages = 0xFFFFFFFF;
    std::string error;
    EXPECT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kPages + 1, &pages,
                                                "firmware", &error),
              EFI_SUCCESS)
        << error;
    BOOT_SCRIPT_TABLE_HEADER header{};
    header.OpCode = BOOT_SCRIPT_OPCODE_TABLE_HEADER;
    header.Length = sizeof(header);
    std::memcpy(reinterpret_cast<void *>(pages), &header, sizeof(header));
    auto *record = reinterpret_cast<BootScriptState *>(pages + kPages * EFI_PAGE_SIZE);
    *record = BootScriptState{pages, sizeof(header), kPages, 0, 0};
    Pcd().Set64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE, reinterpret_cast<uint64_t>(record));
    return record;
  }

  // One request of the firmware's own, from outside SMM, in reserved memory; the handler's status.
  template <class REQUEST>
  uint64_t FromFirmware(uint32_t operation, const EFI_GUID &guid, REQUEST request) {
    s3test::FillLockBoxHeaders(request, operation, guid);
    std::memcpy(buffer_, &request, sizeof(request));
    UINTN size = sizeof(request);
    EXPECT_EQ(Communication().Communicate(nullptr, buffer_, &size), EFI_SUCCESS);
    std::memcpy(&request, buffer_, sizeof(request));
    return request.Header.Request.HandlerStatus;
  }

  // The firmware's lock: its table closed behind every record, the script box saved over its pages
  // (restored in place at resume) and the address box; the record is left as it was, unlocked.
  void FirmwareLock(BootScriptState *record) {
    uint64_t page = 0xFFFFFFFF;
    std::string error;
    ASSERT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &page, "firmware", &error),
              EFI_SUCCESS);
    buffer_ = reinterpret_cast<uint8_t *>(page);
    uint8_t *table = Table(record);
    const uint8_t terminate[3] = {BOOT_SCRIPT_OPCODE_TERMINATE, 0, 3};
    std::memcpy(table + record->UsedLength, terminate, sizeof(terminate));
    uint32_t closed = record->UsedLength + 3;
    std::memcpy(table + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &closed, sizeof(closed));
    // The address the script address box saves lies in the firmware's memory too.
    uint64_t *address = reinterpret_cast<uint64_t *>(buffer_ + EFI_PAGE_SIZE / 2);
    *address = record->TableAddress;

    LOCK_BOX_SAVE_REQUEST script{};
    script.Buffer = record->TableAddress;
    script.Length = uint64_t(record->PageCount) * EFI_PAGE_SIZE;
    EXPECT_EQ(FromFirmware(LOCK_BOX_OPERATION_SAVE, gScriptLockBoxGuid, script), EFI_SUCCESS);
    LOCK_BOX_SET_ATTRIBUTES_REQUEST in_place{};
    in_place.Attributes = LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE;
    EXPECT_EQ(FromFirmware(LOCK_BOX_OPERATION_SET_ATTRIBUTES, gScriptLockBoxGuid, in_place), EFI_SUCCESS);
    LOCK_BOX_SAVE_REQUEST boxed_address{};
    boxed_address.Buffer = reinterpret_cast<uint64_t>(address);
    boxed_address.Length = sizeof(*address);
    EXPECT_EQ(FromFirmware(LOCK_BOX_OPERATION_SAVE, gScriptAddressLockBoxGuid, boxed_address), EFI_SUCCESS);
  }

  uint8_t *buffer_ = nullptr;
};

TEST_P(SharedRecordAppendTest, TheUnlockedRecordIsNotTakenOverTheAppendIsRefusedAndResumeReplaysOnlyTheDxeRecords) {
  BootScriptState *record = FirmwareRecord();
  sim::LoadedImage &dxe = Boot();
  const uint16_t open = 0x0001, closed = 0x0000;
  const uint32_t ids = 0x11001AF4;
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &open), EFI_SUCCESS);
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &closed), EFI_SUCCESS);
  ASSERT_EQ(record->UsedLength, 13u + 21 + 23 + 21);

  // The SMM instance keeps the firmware's record and publishes its SMRAM copy as token 0x30001;
  // token 0x30000 stays the firmware's.
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(SharedState(), record);
  auto *smram_state = *smm.Variable<BootScriptState *>("SmramScriptState");
  ASSERT_NE(smram_state, nullptr);
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), reinterpret_cast<uint64_t>(smram_state));
  EXPECT_TRUE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(smram_state), sizeof(BootScriptState)));

  // The driver did not create the record, so it neither closes nor saves the table: the firmware does.
  size_t mark = Handler().requests().size();
  FirmwareLock(record);
  Smm().ReadyToLock();
  for (const sim::LockBoxRequestRecord &request : RequestsSince(mark))
    EXPECT_EQ(request.caller, "firmware") << sim::LockBoxHandler::OperationName(request.operation);
  EXPECT_EQ(record->Locked, 0u);
  EXPECT_TRUE(*smm.Variable<BOOLEAN>("mTakeoverDone"));
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(smram_state->TableAddress, 0u);
  EXPECT_EQ(smram_state->InSmram, 0u);
  EXPECT_EQ(*smm.Variable<UINT64>("SavedScriptLength"), 0u);

  // The append from inside SMM after the lock: refused without a request, the table unchanged.
  const std::vector<uint8_t> table = Bytes(record, kPages * EFI_PAGE_SIZE);
  mark = Handler().requests().size();
  const uint32_t value = 0x5AA5C33C;
  EXPECT_EQ(Append(smm, BOOT_SCRIPT_WIDTH_UINT32, kAppendRegister, 1, &value), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(RequestsSince(mark).empty());
  EXPECT_EQ(Bytes(record, table.size()), table);
  EXPECT_EQ(record->UsedLength, 78u);
  EXPECT_EQ(Handler().Find(gScriptLockBoxGuid)->bytes, table);

  // Resume: the driver's three records in order with their values, nothing at the append's register.
  sim::ResumeResult resume = sim::SuspendAndResume(world());
  ASSERT_TRUE(resume.ok()) << resume.fault->reason;
  EXPECT_EQ(resume.table_address, record->TableAddress);
  std::vector<std::tuple<uint64_t, unsigned, uint64_t>> writes;
  for (const sim::ReplayedWrite &w : resume.writes) writes.emplace_back(w.address, w.width, w.value);
  EXPECT_EQ(writes, (std::vector<std::tuple<uint64_t, unsigned, uint64_t>>{
                        {s3test::kEhciLock, 2, open}, {s3test::kEhciIds, 4, ids}, {s3test::kEhciLock, 2, closed}}));
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
}

INSTANTIATE_TEST_SUITE_P(HandlerAnswers, SharedRecordAppendTest,
                         ::testing::Values(sim::SmmRequestsInSmram::kIgnore, sim::SmmRequestsInSmram::kAnswer),
                         [](const ::testing::TestParamInfo<sim::SmmRequestsInSmram> &info) {
                           return std::string(info.param == sim::SmmRequestsInSmram::kIgnore ? "Ignore" : "Answer");
                         });

}  // namespace

// A lock box handler like OVMF's, measured on the real SMM core (scripts/uefi-runs/ovmf-smm-takeover.sh):
// it ignores, before and after the lock, a request from SMM whose buffer lies in SMRAM (the status
// stays as the caller set it, nothing is saved or restored, SmiManage returns EFI_SUCCESS), and
// answers a request from SMM whose buffer lies outside SMRAM as it answers code outside SMM. The
// SMM instance, whose requests lie on its SMM stack, then takes nothing over and refuses every
// append: the run's observations, reproduced on both images.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/boards/board_file.h"
#include "tests/s3/lock_box_requests.h"
#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

constexpr EFI_GUID kBox = MakeGuid("11223344-5566-7788-99AA-BBCCDDEEFF00");
constexpr EFI_GUID kOther = MakeGuid("00FFEEDD-CCBB-AA99-8877-665544332211");

class SmmRequestsInSmramTest : public S3Test {
 protected:
  SmmRequestsInSmramTest() { Handler().set_smm_requests_in_smram(sim::SmmRequestsInSmram::kIgnore); }

  // Sends `request` from SMM through SmiManage, the request itself on the SMM stack or, given
  // `outside`, copied there (ACPI NVS); returns SmiManage's status and the handler's.
  template <class REQUEST>
  std::pair<EFI_STATUS, uint64_t> FromSmm(REQUEST &request, uint8_t *outside = nullptr) {
    EFI_STATUS managed = EFI_DEVICE_ERROR;
    Smm().RunInSmm([&] {
      REQUEST on_stack = request;
      REQUEST *sent = outside == nullptr ? &on_stack : reinterpret_cast<REQUEST *>(outside);
      if (outside != nullptr) std::memcpy(outside, &request, sizeof(request));
      UINTN size = sent->Header.Request.ParameterLength;
      managed = Smm().smst()->SmiManage(&gLockBoxCommunicationGuid, nullptr, &sent->Header.Request, &size);
      request = *sent;
    });
    return {managed, request.Header.Request.HandlerStatus};
  }
  uint8_t *NvsPage() {
    EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
    std::string error;
    EXPECT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page, "test", &error),
              EFI_SUCCESS);
    return reinterpret_cast<uint8_t *>(page);
  }
};

TEST_F(SmmRequestsInSmramTest, ARequestInSmramIsIgnoredBeforeAndAfterTheLockAndOneOutsideIsAnsweredAsFromDxe) {
  uint8_t *nvs = NvsPage();
  std::memset(nvs + 2048, 0x33, 16);
  auto *smram = static_cast<uint8_t *>(Smm().AllocateForDriver("smm-driver", 32, 0x11));
  auto save = [&](const EFI_GUID &guid, const void *source) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, guid);
    request.Buffer = reinterpret_cast<uint64_t>(source);
    request.Length = 16;
    return request;
  };
  auto restore = [&](const EFI_GUID &guid, void *destination) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_RESTORE_REQUEST>(LOCK_BOX_OPERATION_RESTORE, guid);
    request.Buffer = reinterpret_cast<uint64_t>(destination);
    request.Length = 16;
    return request;
  };
  using Result = std::pair<EFI_STATUS, uint64_t>;
  const Result ignored{EFI_SUCCESS, LOCK_BOX_STATUS_UNANSWERED};

  // Before the lock. In SMRAM: ignored whatever it names.
  auto in_smram = save(kBox, nvs + 2048);
  EXPECT_EQ(FromSmm(in_smram), ignored);
  EXPECT_EQ(Handler().Find(kBox), nullptr);
  EXPECT_TRUE(Handler().requests().back().ignored);
  // Outside SMRAM: a DXE caller's rules, so an SMRAM source is refused and an ACPI NVS one saved.
  auto smram_source = save(kOther, smram);
  EXPECT_EQ(FromSmm(smram_source, nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED));
  auto nvs_source = save(kBox, nvs + 2048);
  EXPECT_EQ(FromSmm(nvs_source, nvs), Result(EFI_SUCCESS, EFI_SUCCESS));
  ASSERT_NE(Handler().Find(kBox), nullptr);
  EXPECT_FALSE(Handler().requests().back().ignored);

  // After the lock a restore in SMRAM is still ignored: the destination keeps its bytes.
  Smm().ReadyToLock();
  auto restore_in_smram = restore(kBox, smram);
  EXPECT_EQ(FromSmm(restore_in_smram), ignored);
  EXPECT_EQ(smram[0], 0x11);
  auto into_nvs = restore(kBox, nvs + 1024);
  EXPECT_EQ(FromSmm(into_nvs, nvs), Result(EFI_SUCCESS, EFI_SUCCESS));
  EXPECT_EQ(nvs[1024], 0x33);
  auto into_smram = restore(kBox, smram);
  EXPECT_EQ(FromSmm(into_smram, nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED));
  EXPECT_EQ(smram[0], 0x11);

  // The handler that answers takes the same SMRAM request, as it does from the SMM instance.
  Handler().set_smm_requests_in_smram(sim::SmmRequestsInSmram::kAnswer);
  auto answered = restore(kBox, nvs + 1536);
  EXPECT_EQ(FromSmm(answered), Result(EFI_SUCCESS, EFI_SUCCESS));
}

// The run on the real core: tolvane.efi with three records, an SMM instance, the platform's lock,
// two appends from inside SMM.
TEST_F(SmmRequestsInSmramTest, TheSmmInstanceTakesNothingOverAndRefusesEveryAppendAsOnTheRealCore) {
  sim::LoadedImage &dxe = Boot();
  const uint16_t open = 0x0001, closed = 0x0000;
  const uint32_t ids = 0x11001AF4;
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &open), EFI_SUCCESS);
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &ids), EFI_SUCCESS);
  ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &closed), EFI_SUCCESS);
  sim::LoadedImage &smm = BootSmm();
  auto *smram_state = *smm.Variable<BootScriptState *>("SmramScriptState");
  ASSERT_NE(smram_state, nullptr);
  EXPECT_TRUE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(smram_state), sizeof(BootScriptState)));
  EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), reinterpret_cast<uint64_t>(smram_state));
  size_t mark = Handler().requests().size();
  Smm().ReadyToLock();

  const BootScriptState *shared = SharedState();
  ASSERT_EQ(shared->Locked, 1u);
  ASSERT_EQ(shared->UsedLength, 78u);
  const std::vector<uint8_t> table = Bytes(shared, shared->PageCount * EFI_PAGE_SIZE);
  // The DXE driver's five requests were answered; the SMM instance sent one, which went unanswered.
  auto requests = RequestsSince(mark);
  std::vector<sim::LockBoxRequestRecord> from_smm;
  for (const auto &request : requests) {
    if (request.caller == "tolvane-smm") from_smm.push_back(request);
    else EXPECT_EQ(request.status, EFI_SUCCESS) << sim::LockBoxHandler::OperationName(request.operation);
  }
  ASSERT_EQ(from_smm.size(), 1u);
  EXPECT_EQ(from_smm[0].operation, LOCK_BOX_OPERATION_RESTORE);
  EXPECT_EQ(from_smm[0].guid, gScriptAddressLockBoxGuid);
  EXPECT_TRUE(from_smm[0].from_smm);
  EXPECT_TRUE(from_smm[0].ignored);
  EXPECT_TRUE(Smm().smram().Overlaps(from_smm[0].arguments[0], 8)) << "restored into SMRAM";
  EXPECT_TRUE(*smm.Variable<BOOLEAN>("mTakeoverDone"));
  EXPECT_EQ(*smm.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(smram_state->TableAddress, 0u);
  EXPECT_EQ(smram_state->UsedLength, 0u);
  EXPECT_EQ(smram_state->InSmram, 0u);
  EXPECT_EQ(*smm.Variable<UINT64>("SavedScriptLength"), 0u);

  mark = Handler().requests().size();
  const uint32_t value = 0x72708086;
  EXPECT_EQ(Append(smm, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &closed), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Append(smm, BOOT_SCRIPT_WIDTH_UINT32, s3test::kEhciIds, 1, &value), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(RequestsSince(mark).empty());
  EXPECT_EQ(Bytes(shared, table.size()), table);
  EXPECT_EQ(shared->UsedLength, 78u);

  // The boxes, byte for byte: the table's pages, the table as closed (81 bytes), its address.
  EXPECT_EQ(Handler().Find(gScriptLockBoxGuid)->bytes, table);
  EXPECT_EQ(Handler().Find(gBootTimeScriptLockBoxGuid)->bytes, std::vector<uint8_t>(table.begin(), table.begin() + 81));
  std::vector<uint8_t> address(8);
  std::memcpy(address.data(), &shared->TableAddress, 8);
  EXPECT_EQ(Handler().Find(gScriptAddressLockBoxGuid)->bytes, address);
  EXPECT_TRUE(Smm().callouts().empty()) << Smm().callouts().front().callee;
}

// A board chooses the handler's answer; a board file names it.
class SmmRequestsInSmramBoard : public test::WorldTest {};

TEST_F(SmmRequestsInSmramBoard, TheBoardFileNamesTheAnswerAndTheWorldTakesIt) {
  EXPECT_EQ(sim::DefaultBoardConfig().protocols.smm_requests_in_smram, sim::SmmRequestsInSmram::kAnswer);
  sim::BoardConfig config = sim::DefaultBoardConfig();
  config.protocols.smm_requests_in_smram = sim::SmmRequestsInSmram::kIgnore;
  std::string text = sim::WriteBoardFile(config);
  ASSERT_NE(text.find("smm_requests_in_smram = \"ignore\""), std::string::npos);
  sim::BoardFileResult read = sim::ParseBoardFile(text, "board.toml", "");
  ASSERT_TRUE(read.problems.empty() && read.config) << read.problems[0].message;
  EXPECT_EQ(read.config->protocols.smm_requests_in_smram, sim::SmmRequestsInSmram::kIgnore);
  sim::AssembleBoard(world(), *read.config);
  EXPECT_EQ(world().Find<sim::LockBoxHandler>()->smm_requests_in_smram(), sim::SmmRequestsInSmram::kIgnore);

  std::string wrong = text;
  wrong.replace(wrong.find("smm_requests_in_smram = \"ignore\""), 32, "smm_requests_in_smram = \"sometimes\"");
  sim::BoardFileResult refused = sim::ParseBoardFile(wrong, "board.toml", "");
  ASSERT_EQ(refused.problems.size(), 1u);
  EXPECT_EQ(refused.problems[0].key, "protocols.smm_requests_in_smram");
  EXPECT_NE(refused.problems[0].message.find("\"answer\" or \"ignore\""), std::string::npos);
}

}  // namespace

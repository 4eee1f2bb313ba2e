// The lock box client through a loaded image: the request buffers as the handler receives them,
// the argument refusals, the handler's answers passed back, and the absent protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

constexpr EFI_GUID kBox = MakeGuid("0D1E2F30-4152-6374-8596-A7B8C9DAEBFC");

// Calls the client functions inside the loaded image by name, then compares what they return with
// what the simulated communication layer and handler recorded. That separates a refusal by the
// client from one by the handler.
class LockBoxTest : public S3Test {
 protected:
  void SetUp() override { image_ = &Boot(); }
  EFI_STATUS Save(const EFI_GUID *guid, const void *buffer, UINT64 length) {
    return image_->Function<s3test::LockBoxSaveFn>("LockBoxSave")(guid, buffer, length);
  }
  EFI_STATUS SetAttributes(const EFI_GUID *guid, UINT64 attributes) {
    return image_->Function<s3test::LockBoxSetAttributesFn>("LockBoxSetAttributes")(guid, attributes);
  }
  EFI_STATUS Update(const EFI_GUID *guid, UINT64 offset, const void *buffer, UINT64 length) {
    return image_->Function<s3test::LockBoxUpdateFn>("LockBoxUpdate")(guid, offset, buffer, length);
  }
  EFI_STATUS Restore(const EFI_GUID *guid, void *buffer, UINT64 *length) {
    return image_->Function<s3test::LockBoxRestoreFn>("LockBoxRestore")(guid, buffer, length);
  }
  // Copies the value out, so the offset need not be aligned for T. There is no bounds check;
  // callers must know that the vector is long enough.
  template <class T>
  static T At(const std::vector<uint8_t> &bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
  }

  sim::LoadedImage *image_ = nullptr;
  uint8_t (&block_)[32] = PoolBytes<32>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
};

// The cases build on each other and must run in this order: the save creates the box that the
// other three work on, and the restore comes last so that it returns the updated bytes.
TEST_F(LockBoxTest, EachRequestIsOneCommunicateCallLaidOutAsTheHandlerReadsIt) {
  uint8_t fresh[4] = {0xA0, 0xA1, 0xA2, 0xA3};
  uint8_t destination[32];
  UINT64 destination_size = sizeof destination;
  const struct {
    const char *name;
    std::function<EFI_STATUS()> call;
    uint32_t operation;
    // The fixed part is 56 bytes and each parameter adds 8: 64 with one, 72 with two, 80 with
    // three.
    uint64_t comm_size;
    std::vector<uint64_t> parameters;  // the u64 fields behind the lock box GUID
  } cases[] = {
      {"save", [&] { return Save(&kBox, block_, sizeof block_); }, LOCK_BOX_OPERATION_SAVE, 72,
       {reinterpret_cast<uint64_t>(block_), sizeof block_}},
      {"set attributes", [&] { return SetAttributes(&kBox, 1); }, LOCK_BOX_OPERATION_SET_ATTRIBUTES, 64, {1}},
      {"update", [&] { return Update(&kBox, 6, fresh, sizeof fresh); }, LOCK_BOX_OPERATION_UPDATE, 80,
       {6, reinterpret_cast<uint64_t>(fresh), sizeof fresh}},
      {"restore", [&] { return Restore(&kBox, destination, &destination_size); }, LOCK_BOX_OPERATION_RESTORE, 72,
       {reinterpret_cast<uint64_t>(destination), sizeof destination}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Calls accumulate over the cases, so each case is measured against the count just before it.
    size_t calls = Communication().calls().size();
    EXPECT_EQ(c.call(), EFI_SUCCESS);
    ASSERT_EQ(Communication().calls().size(), calls + 1);
    const sim::SmmCommunicateCall &call = Communication().calls().back();
    EXPECT_EQ(call.caller, "tolvane");
    EXPECT_EQ(call.comm_size, c.comm_size);
    const std::vector<uint8_t> &bytes = call.request;
    // Fatal, because the reads below go up to the end of the request without checking.
    ASSERT_EQ(bytes.size(), c.comm_size);
    EXPECT_EQ(At<EFI_GUID>(bytes, 0), gLockBoxCommunicationGuid);
    // The message length leaves out the 24 bytes before the operation field, so a 72-byte save
    // carries 48 here and again at offset 28.
    EXPECT_EQ(At<uint64_t>(bytes, 16), c.comm_size - 24);
    EXPECT_EQ(At<uint32_t>(bytes, 24), c.operation);
    EXPECT_EQ(At<uint32_t>(bytes, 28), c.comm_size - 24);
    // The recorded bytes are the request as it was sent, so they still hold the starting status
    // although the call has already returned success.
    EXPECT_EQ(At<uint64_t>(bytes, 32), LOCK_BOX_STATUS_UNANSWERED);
    EXPECT_EQ(At<EFI_GUID>(bytes, 40), kBox);
    // For the update, i = 2 reads at 72 and ends exactly at byte 80.
    for (size_t i = 0; i < c.parameters.size(); ++i) EXPECT_EQ(At<uint64_t>(bytes, 56 + 8 * i), c.parameters[i]);
  }
  const sim::LockBox *box = Handler().Find(kBox);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->attributes, 1u);
  // Four bytes written at offset 6 occupy 6 to 9.
  EXPECT_EQ(std::vector<uint8_t>(box->bytes.begin() + 6, box->bytes.begin() + 10),
            std::vector<uint8_t>(fresh, fresh + 4));
  EXPECT_EQ(std::memcmp(destination, box->bytes.data(), sizeof destination), 0);
  EXPECT_EQ(destination_size, sizeof block_);
}

TEST_F(LockBoxTest, RefusedArgumentsSendNothing) {
  UINT64 length = 8;
  // Each case has one thing wrong. For a restore, buffer and length must be given together or both
  // left out, so a missing GUID is tested with both null, a pair that is otherwise valid.
  const struct {
    const char *name;
    std::function<EFI_STATUS()> call;
  } cases[] = {
      {"save without GUID", [&] { return Save(nullptr, block_, 8); }},
      {"save without buffer", [&] { return Save(&kBox, nullptr, 8); }},
      {"save of 0 bytes", [&] { return Save(&kBox, block_, 0); }},
      {"attributes without GUID", [&] { return SetAttributes(nullptr, 1); }},
      {"attribute 2", [&] { return SetAttributes(&kBox, 2); }},
      {"attributes 3", [&] { return SetAttributes(&kBox, 3); }},
      {"update without GUID", [&] { return Update(nullptr, 0, block_, 8); }},
      {"update without buffer", [&] { return Update(&kBox, 0, nullptr, 8); }},
      {"update of 0 bytes", [&] { return Update(&kBox, 0, block_, 0); }},
      {"restore without GUID", [&] { return Restore(nullptr, nullptr, nullptr); }},
      {"restore without length", [&] { return Restore(&kBox, block_, nullptr); }},
      {"restore without buffer", [&] { return Restore(&kBox, nullptr, &length); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER);
  }
  // The handler answers several of these mistakes with the same status, so only the empty call
  // list proves that the client refused them itself.
  EXPECT_TRUE(Communication().calls().empty());
  EXPECT_EQ(length, 8u);
}

TEST_F(LockBoxTest, AttributesZeroAndOneAreSent) {
  ASSERT_EQ(Save(&kBox, block_, sizeof block_), EFI_SUCCESS);
  EXPECT_EQ(SetAttributes(&kBox, 1), EFI_SUCCESS);
  EXPECT_EQ(Handler().Find(kBox)->attributes, 1u);
  // Zero is a real request that replaces the stored value; if attributes were merely added, the 1
  // would remain.
  EXPECT_EQ(SetAttributes(&kBox, 0), EFI_SUCCESS);
  EXPECT_EQ(Handler().Find(kBox)->attributes, 0u);
  // One save and two attribute changes.
  EXPECT_EQ(Communication().calls().size(), 3u);
}

TEST_F(LockBoxTest, RestoreWithNeitherBufferNorLengthGoesBackToWhereTheBoxWasSaved) {
  ASSERT_EQ(Save(&kBox, block_, sizeof block_), EFI_SUCCESS);
  // Destroys the original after the save, so the values checked below can only have come from the
  // stored copy.
  std::memset(block_, 0xEE, sizeof block_);
  EXPECT_EQ(Restore(&kBox, nullptr, nullptr), EFI_SUCCESS);
  const std::vector<uint8_t> &request = Communication().calls().back().request;
  // The omitted buffer and length travel as zeros at offsets 56 and 64, which the handler takes as
  // a request to restore in place.
  EXPECT_EQ(At<uint64_t>(request, 56), 0u);
  EXPECT_EQ(At<uint64_t>(request, 64), 0u);
  EXPECT_EQ(block_[0], 1);
  EXPECT_EQ(block_[9], 10);
}

TEST_F(LockBoxTest, TheHandlersAnswerComesBackWithTheLengthItReports) {
  ASSERT_EQ(Save(&kBox, block_, sizeof block_), EFI_SUCCESS);
  EXPECT_EQ(Save(&kBox, block_, sizeof block_), EFI_ALREADY_STARTED);
  uint8_t small[8];
  UINT64 length = sizeof small;
  EXPECT_EQ(Restore(&kBox, small, &length), EFI_BUFFER_TOO_SMALL);
  // The length goes from 8 to 32 although the call failed, so a caller can allocate that much and
  // try again.
  EXPECT_EQ(length, sizeof block_);

  Handler().LeaveStatusAlone();
  // The client returns whatever the status field holds after the call. With the handler silent,
  // that is the value the client put there beforehand, not a success.
  EXPECT_EQ(Save(&kBox, block_, sizeof block_), LOCK_BOX_STATUS_UNANSWERED);
  EXPECT_EQ(SetAttributes(&kBox, 1), LOCK_BOX_STATUS_UNANSWERED);
  EXPECT_EQ(Handler().Find(kBox)->attributes, 1u) << "the handler did its work, it only kept quiet";
}

TEST_F(LockBoxTest, WithoutSmmCommunicationEveryRequestIsNotStarted) {
  Communication().Remove();
  // Lookups made before this point are counted too, so the test checks the difference: four
  // requests, four more lookups.
  const uint64_t locates = firmware().LocateProtocolCalls(gEfiSmmCommunicationProtocolGuid);
  UINT64 length = 8;
  EXPECT_EQ(Save(&kBox, block_, 8), EFI_NOT_STARTED);
  EXPECT_EQ(SetAttributes(&kBox, 1), EFI_NOT_STARTED);
  EXPECT_EQ(Update(&kBox, 0, block_, 8), EFI_NOT_STARTED);
  EXPECT_EQ(Restore(&kBox, block_, &length), EFI_NOT_STARTED);
  // A restore that was never sent must leave the caller's length as it was.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(firmware().LocateProtocolCalls(gEfiSmmCommunicationProtocolGuid), locates + 4) << "looked up each time";
  EXPECT_TRUE(Communication().calls().empty());
  EXPECT_TRUE(Handler().boxes().empty());
}

// Once SMM is locked a DXE driver's requests, in its locals in boot services memory, are refused by
// the communication layer; an SMM instance's go to the handler through SmiManage from its SMM
// stack, and the handler's answer is the board's setting.
TEST_F(LockBoxTest, OnceSmmIsLockedOnlyTheSmmInstancesRequestsReachTheHandler) {
  sim::LoadedImage &smm = BootSmm();
  Smm().ReadyToLock();
  const size_t calls = Communication().calls().size();
  EXPECT_EQ(Save(&kBox, block_, sizeof block_), LOCK_BOX_STATUS_UNANSWERED);
  ASSERT_EQ(Communication().calls().size(), calls + 1);
  EXPECT_EQ(Communication().calls()[calls].status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Handler().Find(kBox), nullptr);

  auto smm_save = [&] {
    EFI_STATUS status = EFI_SUCCESS;
    Smm().RunInSmm([&] { status = smm.Function<s3test::LockBoxSaveFn>("LockBoxSave")(&kBox, block_, sizeof block_); },
                   smm.name());
    return status;
  };
  Handler().set_smm_requests_after_lock(sim::SmmRequestsAfterLock::kRefuse);
  EXPECT_EQ(smm_save(), EFI_ACCESS_DENIED);
  EXPECT_EQ(Handler().Find(kBox), nullptr);
  Handler().set_smm_requests_after_lock(sim::SmmRequestsAfterLock::kCarryOut);
  EXPECT_EQ(smm_save(), EFI_SUCCESS);
  EXPECT_NE(Handler().Find(kBox), nullptr);
  EXPECT_EQ(Communication().calls().size(), calls + 1) << "the SMM instance never used Communicate";
  EXPECT_TRUE(Handler().requests().back().from_smm);
}

}  // namespace

// The simulated lock box handler on its own: what it refuses and with which status, how it checks
// the request buffer, and the restore in place on resume.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/lock_box.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "tests/s3/lock_box_requests.h"
#include "tests/support/fixture.h"

namespace {

constexpr EFI_GUID kBox = MakeGuid("11223344-5566-7788-99AA-BBCCDDEEFF00");
// Serves as the second name: a box that was not saved, a second box beside kBox, or a header GUID
// that no handler answers to.
constexpr EFI_GUID kOther = MakeGuid("00FFEEDD-CCBB-AA99-8877-665544332211");

// Drives the handler through the communication layer, as a caller would, and looks at its state
// directly only through Find, boxes and requests. The helpers send with a null caller image, which
// suits the time before the lock; the test after the lock passes a loaded driver instead.
class LockBoxHandlerTest : public test::WorldTest {
 protected:
  LockBoxHandlerTest()
      : smm_(world().AddComponent<sim::SmmCore>(world())),
        communication_(world().AddComponent<sim::SmmCommunication>(world())),
        handler_(world().AddComponent<sim::LockBoxHandler>(world())) {}

  // Returns the handler's own verdict, which is written into the request in place. The Communicate
  // status is a separate answer and must be EFI_SUCCESS here, so cases where the communication
  // layer itself refuses call Communicate directly.
  template <class REQUEST>
  EFI_STATUS Send(REQUEST &request, UINTN size = sizeof(REQUEST)) {
    EFI_STATUS status = communication_.Communicate(nullptr, &request, &size);
    EXPECT_EQ(status, EFI_SUCCESS);
    return request.Header.Request.HandlerStatus;
  }
  EFI_STATUS Save(const EFI_GUID &guid, const void *buffer, uint64_t length) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, guid);
    request.Buffer = reinterpret_cast<uint64_t>(buffer);
    request.Length = length;
    return Send(request);
  }
  EFI_STATUS Update(const EFI_GUID &guid, uint64_t offset, const void *buffer, uint64_t length) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_UPDATE_REQUEST>(LOCK_BOX_OPERATION_UPDATE, guid);
    request.Offset = offset;
    request.Buffer = reinterpret_cast<uint64_t>(buffer);
    request.Length = length;
    return Send(request);
  }
  // The length goes both ways: in as the room in the buffer, out as whatever the handler left in
  // the request. Restoring the 16-byte box with a length of 8 fails and leaves 16 in it.
  EFI_STATUS Restore(const EFI_GUID &guid, void *buffer, uint64_t *length) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_RESTORE_REQUEST>(LOCK_BOX_OPERATION_RESTORE, guid);
    request.Buffer = reinterpret_cast<uint64_t>(buffer);
    request.Length = *length;
    EFI_STATUS status = Send(request);
    *length = request.Length;
    return status;
  }
  EFI_STATUS SetAttributes(const EFI_GUID &guid, uint64_t attributes) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_SET_ATTRIBUTES_REQUEST>(LOCK_BOX_OPERATION_SET_ATTRIBUTES, guid);
    request.Attributes = attributes;
    return Send(request);
  }

  sim::SmmCore &smm_;
  sim::SmmCommunication &communication_;
  sim::LockBoxHandler &handler_;
  // A reference to an array rather than a pointer, so sizeof block_ is 16. Each byte equals its
  // own index, which makes a misplaced or partial copy show up in a comparison.
  uint8_t (&block_)[16] = PoolBytes<16>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
};

TEST_F(LockBoxHandlerTest, EachRefusalHasItsOwnStatus) {
  ASSERT_EQ(Save(kBox, block_, sizeof block_), EFI_SUCCESS);
  uint8_t small[8];
  uint64_t length = sizeof small;
  // Kept apart from length because Restore writes to its length argument even when it fails; the
  // check on length below must reflect only the restore that was too small.
  uint64_t unknown_length = sizeof small;
  const EFI_STATUS second_save = Save(kBox, block_, sizeof block_);
  const EFI_STATUS unknown = Restore(kOther, small, &unknown_length);
  // Bytes 10 to 16 would be touched, and the last valid index is 15, so this update runs over the
  // end by exactly one byte.
  const EFI_STATUS past_end = Update(kBox, 10, block_, 7);
  const EFI_STATUS too_small = Restore(kBox, small, &length);
  EXPECT_EQ(second_save, EFI_ALREADY_STARTED);
  EXPECT_EQ(unknown, EFI_NOT_FOUND);
  EXPECT_EQ(past_end, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(too_small, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sizeof block_) << "the length a restore needs";

  EXPECT_EQ(Update(kOther, 0, block_, 1), EFI_NOT_FOUND);
  EXPECT_EQ(SetAttributes(kOther, 1), EFI_NOT_FOUND);
  // The offset is 2^64 - 3, so adding 8 wraps to 5, which looks as if it fits in 16 bytes. A
  // bounds check on the plain sum would let this through.
  EXPECT_EQ(Update(kBox, ~0ull - 2, block_, 8), EFI_BAD_BUFFER_SIZE) << "an offset that wraps";
  EXPECT_EQ(SetAttributes(kBox, 2), EFI_INVALID_PARAMETER);
  // Bit 63 is set along with bit 0. A check that cut the attributes to 32 bits would see only 1
  // and miss the high bit.
  EXPECT_EQ(SetAttributes(kBox, 0x8000000000000001ull), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Save(kOther, nullptr, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Save(kOther, block_, 0), EFI_INVALID_PARAMETER);

  // None of the refusals changed the box.
  const sim::LockBox *box = handler_.Find(kBox);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->bytes, std::vector<uint8_t>(block_, block_ + 16));
  EXPECT_EQ(box->attributes, 0u);
  // Still one box, so the refused saves under kOther left no empty or half-made entry behind.
  EXPECT_EQ(handler_.boxes().size(), 1u);
}

TEST_F(LockBoxHandlerTest, MalformedRequestsAreRefused) {
  // An operation number the handler does not know gets EFI_UNSUPPORTED, while a known operation of
  // the wrong size gets EFI_INVALID_PARAMETER below.
  auto wrong_operation = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(7, kBox);
  EXPECT_EQ(Send(wrong_operation), EFI_UNSUPPORTED);

  auto parameter_length = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kBox);
  parameter_length.Buffer = reinterpret_cast<uint64_t>(block_);
  parameter_length.Length = 4;
  // The buffer and length above are valid for a save, so the altered parameter length is the only
  // thing left to refuse.
  parameter_length.Header.Request.ParameterLength = 40;
  EXPECT_EQ(Send(parameter_length), EFI_INVALID_PARAMETER);

  // A set-attributes request sized like a save.
  auto sized_as_save = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SET_ATTRIBUTES, kBox);
  EXPECT_EQ(Send(sized_as_save), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(handler_.boxes().empty());

  // A message longer than the buffer declared, or for another handler: nothing answers.
  auto short_buffer = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kBox);
  // Fewer bytes than the header and its message take up. The refusal comes from Communicate, so
  // the request still carries its unanswered status.
  UINTN size = 60;
  EXPECT_EQ(communication_.Communicate(nullptr, &short_buffer, &size), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(short_buffer.Header.Request.HandlerStatus, LOCK_BOX_STATUS_UNANSWERED);
  auto foreign = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kBox);
  foreign.Header.HeaderGuid = kOther;
  // Set back to the full size; with 60 left in place the call would fail on the size before the
  // header GUID could matter.
  size = sizeof foreign;
  EXPECT_EQ(communication_.Communicate(nullptr, &foreign, &size), EFI_NOT_FOUND);
  EXPECT_EQ(foreign.Header.Request.HandlerStatus, LOCK_BOX_STATUS_UNANSWERED);
}

TEST_F(LockBoxHandlerTest, ABufferInSmramIsNeitherSavedNorUsedAsTheRequest) {
  sim::SmmCore &smm = smm_;
  void *secret = nullptr;
  ASSERT_EQ(smm.smram().Allocate(EfiRuntimeServicesData, 16, &secret, "test"), EFI_SUCCESS);
  EXPECT_EQ(Save(kBox, secret, 16), EFI_ACCESS_DENIED);
  // The box has to exist before the update and restore below, or they could end in EFI_NOT_FOUND
  // without showing anything about the SMRAM buffer.
  ASSERT_EQ(Save(kBox, block_, sizeof block_), EFI_SUCCESS);
  EXPECT_EQ(Update(kBox, 0, secret, 4), EFI_ACCESS_DENIED);
  // Matches the size of the box, so the refusal cannot be put down to a short buffer.
  uint64_t length = 16;
  EXPECT_EQ(Restore(kBox, secret, &length), EFI_ACCESS_DENIED);

  void *in_smram = nullptr;
  ASSERT_EQ(smm.smram().Allocate(EfiRuntimeServicesData, sizeof(LOCK_BOX_SAVE_REQUEST), &in_smram, "test"),
            EFI_SUCCESS);
  auto request = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kOther);
  std::memcpy(in_smram, &request, sizeof request);
  UINTN size = sizeof request;
  // Here the request itself lies in SMRAM, and it is Communicate that returns the refusal, not the
  // handler through its status field.
  EXPECT_EQ(communication_.Communicate(nullptr, in_smram, &size), EFI_ACCESS_DENIED);
}

TEST_F(LockBoxHandlerTest, ResumeWritesBackOnlyRestoreInPlaceBoxesIntoLiveMemory) {
  // With AllocateMaxAddress this is the highest address allowed on input, keeping the page below 4
  // GiB, and the address of the page on output.
  EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
  std::string error;
  ASSERT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &pages, "test", &error),
            EFI_SUCCESS);
  auto *in_place = reinterpret_cast<uint8_t *>(pages);
  uint8_t *kept = in_place + 64;
  std::memcpy(in_place, block_, 16);
  std::memcpy(kept, block_, 16);
  ASSERT_EQ(Save(kBox, in_place, 16), EFI_SUCCESS);
  // Only kBox gets the attribute. The other box is saved from the same page with the same bytes,
  // so the attribute alone explains why one is written back and the other is not.
  ASSERT_EQ(SetAttributes(kBox, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_SUCCESS);
  ASSERT_EQ(Save(kOther, kept, 16), EFI_SUCCESS);
  // Overwrites both sources, so that matching bytes afterwards can only come from the saved copy.
  std::memset(in_place, 0xEE, 16);
  std::memset(kept, 0xEE, 16);

  EXPECT_EQ(handler_.RestoreInPlace(), 1u);
  EXPECT_EQ(std::memcmp(in_place, block_, 16), 0);
  EXPECT_EQ(kept[0], 0xEE);

  // A box whose memory was given back is not written into.
  ASSERT_EQ(firmware().memory().FreePages(pages, 1, &error), EFI_SUCCESS);
  // The box is still stored and still marked, but its page has been freed, so it is not counted as
  // restored and one guest error is reported instead.
  EXPECT_EQ(handler_.RestoreInPlace(), 0u);
  ASSERT_EQ(world().guest_errors().size(), 1u);
  EXPECT_NE(world().guest_errors()[0].message.find("no longer firmware memory"), std::string::npos);
  world().ClearGuestErrors();
}

// After the lock, as measured on a real SMM core: the communication layer passes on only a buffer
// in ACPI NVS or reserved memory, and the handler then carries out only a restore into such
// memory, for a caller outside SMM.
TEST_F(LockBoxHandlerTest, AfterTheLockOnlyARestoreIntoReservedMemoryIsCarriedOut) {
  sim::SmmCore &smm = smm_;
  sim::LoadedImage &driver = world().loader().Load();
  auto pages_of = [&](EFI_MEMORY_TYPE type) {
    EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
    std::string error;
    EXPECT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, type, 1, &pages, "test", &error), EFI_SUCCESS);
    return reinterpret_cast<uint8_t *>(pages);
  };
  uint8_t *nvs = pages_of(EfiACPIMemoryNVS);
  uint8_t *reserved = pages_of(EfiReservedMemoryType);
  uint8_t *boot_data = pages_of(EfiBootServicesData);
  // The source sits in the upper half of the page because send later copies requests over the
  // start of it. The save has to come before ReadyToLock, since a save from outside SMM is refused
  // afterwards.
  std::memcpy(nvs + 2048, block_, sizeof block_);
  ASSERT_EQ(Save(kBox, nvs + 2048, sizeof block_), EFI_SUCCESS);
  smm.ReadyToLock();
  ASSERT_TRUE(smm.smm_locked());

  // Sends the request from `where` as the driver; the Communicate status and the handler's.
  auto send = [&](auto request, uint8_t *where) {
    // Where the request lies is part of what is tested, so it is copied to the given page and the
    // answer copied back. The lambda takes the request by value, which leaves save unchanged for
    // its second use.
    std::memcpy(where, &request, sizeof request);
    UINTN size = sizeof request;
    EFI_STATUS status = communication_.Communicate(&driver, where, &size);
    std::memcpy(&request, where, sizeof request);
    return std::make_pair(status, EFI_STATUS(request.Header.Request.HandlerStatus));
  };
  auto restore = [&](uint8_t *destination, uint64_t length) {
    auto request = s3test::LockBoxRequest<LOCK_BOX_RESTORE_REQUEST>(LOCK_BOX_OPERATION_RESTORE, kBox);
    request.Buffer = reinterpret_cast<uint64_t>(destination);
    request.Length = length;
    return request;
  };
  auto save = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kOther);
  // Source memory of a permitted type, so the later refusal of the save is due to the operation
  // and not to its buffer.
  save.Buffer = reinterpret_cast<uint64_t>(nvs);
  save.Length = 8;
  auto update = s3test::LockBoxRequest<LOCK_BOX_UPDATE_REQUEST>(LOCK_BOX_OPERATION_UPDATE, kBox);
  update.Buffer = reinterpret_cast<uint64_t>(nvs);
  update.Length = 4;

  // Counted after the first save, so an unchanged count shows that the two requests from boot
  // services memory were stopped in the communication layer.
  const size_t handled = handler_.requests().size();
  EXPECT_EQ(send(save, boot_data).first, EFI_ACCESS_DENIED) << "a request in boot services memory";
  EXPECT_EQ(send(restore(nvs, 16), boot_data).first, EFI_ACCESS_DENIED);
  EXPECT_EQ(handler_.requests().size(), handled) << "the handler never ran";

  using Result = std::pair<EFI_STATUS, EFI_STATUS>;
  // The first status is now success: the request reached the handler, and the handler is what
  // refuses it.
  EXPECT_EQ(send(save, nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED));
  EXPECT_EQ(send(update, nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED));
  EXPECT_EQ(send(restore(nullptr, 0), nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED)) << "in place";
  // The request lies in ACPI NVS and is delivered; it is the destination in boot services memory
  // that is refused.
  EXPECT_EQ(send(restore(boot_data + 256, 16), nvs), Result(EFI_SUCCESS, EFI_ACCESS_DENIED));
  // The destination is permitted, so the ordinary size check applies: 8 bytes offered for a box of
  // 16.
  EXPECT_EQ(send(restore(nvs + 256, 8), reserved), Result(EFI_SUCCESS, EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(send(restore(reserved + 256, 16), nvs), Result(EFI_SUCCESS, EFI_SUCCESS));
  EXPECT_EQ(std::memcmp(reserved + 256, block_, sizeof block_), 0);
  EXPECT_EQ(handler_.Find(kOther), nullptr);
}

// Requests from code in SMM come through SmiManage: the message behind the communication header,
// on the SMM stack, naming the caller's SMRAM locals. After the lock the handler's setting decides
// saves, updates and attribute changes; restores are carried out either way.
class LockBoxFromSmmTest : public LockBoxHandlerTest {
 protected:
  // Sends `request` from SMM as an SMM driver does, with the buffer on the SMM stack.
  template <class REQUEST>
  EFI_STATUS SendFromSmm(REQUEST &request) {
    EFI_STATUS status = EFI_DEVICE_ERROR;
    smm_.RunInSmm([&] {
      // Locals of this lambda live on the SMM stack, inside SMRAM, which is what makes the request
      // look like one from an SMM driver. The answer must be copied out before the lambda returns.
      REQUEST on_stack = request;
      EXPECT_TRUE(smm_.smram().Contains(&on_stack));
      // SmiManage is given the message without the communication header, so the size covers only
      // the message.
      UINTN size = on_stack.Header.Request.ParameterLength;
      EXPECT_EQ(smm_.smst()->SmiManage(&gLockBoxCommunicationGuid, nullptr, &on_stack.Header.Request, &size),
                EFI_SUCCESS);
      request = on_stack;
    });
    status = request.Header.Request.HandlerStatus;
    return status;
  }
  // Every operation, from SMM, with an SMRAM block as source and destination.
  std::vector<EFI_STATUS> EveryOperation(uint8_t *smram) {
    auto save = s3test::LockBoxRequest<LOCK_BOX_SAVE_REQUEST>(LOCK_BOX_OPERATION_SAVE, kOther);
    save.Buffer = reinterpret_cast<uint64_t>(smram);
    save.Length = 8;
    auto update = s3test::LockBoxRequest<LOCK_BOX_UPDATE_REQUEST>(LOCK_BOX_OPERATION_UPDATE, kBox);
    update.Offset = 4;
    update.Buffer = reinterpret_cast<uint64_t>(smram);
    update.Length = 4;
    auto attributes = s3test::LockBoxRequest<LOCK_BOX_SET_ATTRIBUTES_REQUEST>(LOCK_BOX_OPERATION_SET_ATTRIBUTES, kBox);
    attributes.Attributes = LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE;
    auto restore = s3test::LockBoxRequest<LOCK_BOX_RESTORE_REQUEST>(LOCK_BOX_OPERATION_RESTORE, kBox);
    restore.Buffer = reinterpret_cast<uint64_t>(smram + 16);
    restore.Length = 16;
    // A braced list is evaluated from left to right, so the restore sees the bytes the update has
    // just written. The statuses come back in the order save, update, attributes, restore.
    return {SendFromSmm(save), SendFromSmm(update), SendFromSmm(attributes), SendFromSmm(restore)};
  }
};

TEST_F(LockBoxFromSmmTest, SmramIsTakenFromSmmAndTheSettingDecidesAfterTheLock) {
  ASSERT_EQ(Save(kBox, block_, sizeof block_), EFI_SUCCESS);
  // The first 16 bytes are the source for the save and update, the last 16 the destination of the
  // restore.
  auto *smram = static_cast<uint8_t *>(smm_.AllocateForDriver("smm-driver", 32, 0x11));
  // From outside SMM the same SMRAM is refused.
  EXPECT_EQ(Save(kOther, smram, 8), EFI_ACCESS_DENIED);

  using Statuses = std::vector<EFI_STATUS>;
  const Statuses all_done{EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
  EXPECT_EQ(EveryOperation(smram), all_done) << "before the lock";
  ASSERT_NE(handler_.Find(kOther), nullptr);
  EXPECT_EQ(handler_.Find(kOther)->bytes, std::vector<uint8_t>(8, 0x11));
  EXPECT_EQ(handler_.Find(kBox)->bytes[4], 0x11);
  EXPECT_EQ(smram[16 + 4], 0x11) << "restored into SMRAM";
  // The block started out as 0x11 throughout, so this byte turning to 0, the first byte of the
  // box, shows that the restore wrote here.
  EXPECT_EQ(smram[16], 0);
  handler_.Discard(kOther);

  smm_.ReadyToLock();
  struct Case {
    sim::SmmRequestsAfterLock setting;
    Statuses statuses;
  };
  for (const Case &c : {Case{sim::SmmRequestsAfterLock::kCarryOut, all_done},
                        Case{sim::SmmRequestsAfterLock::kRefuse,
                             {EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, EFI_SUCCESS}}}) {
    SCOPED_TRACE(sim::SmmRequestsAfterLockName(c.setting));
    handler_.set_smm_requests_after_lock(c.setting);
    // Without this, a box left by an earlier round would make the save return EFI_ALREADY_STARTED
    // instead of the status under test.
    handler_.Discard(kOther);
    std::memset(smram + 16, 0xEE, 16);
    EXPECT_EQ(EveryOperation(smram), c.statuses);
    EXPECT_EQ(handler_.Find(kOther) != nullptr, c.setting == sim::SmmRequestsAfterLock::kCarryOut);
    EXPECT_EQ(smram[16], 0) << "the restore is carried out either way";
    // The last four records belong to the EveryOperation call just made. Refused requests are
    // recorded too, and also marked as coming from SMM.
    for (size_t i = handler_.requests().size() - 4; i < handler_.requests().size(); ++i)
      EXPECT_TRUE(handler_.requests()[i].from_smm);
  }
}

// Between two requests of one caller memory can change: the hook runs once each request is answered.
TEST_F(LockBoxFromSmmTest, TheHookRunsBetweenTwoRequests) {
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  std::string error;
  ASSERT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page, "test", &error),
            EFI_SUCCESS);
  auto *nvs = reinterpret_cast<uint8_t *>(page);
  std::memset(nvs, 0x01, 8);
  std::vector<std::pair<uint32_t, EFI_STATUS>> seen;
  // The callback refers to locals of this test, so no request may be sent through the handler once
  // the test body has ended.
  handler_.AfterEachRequest([&](const sim::LockBoxRequestRecord &record) {
    seen.push_back({record.operation, record.status});
    nvs[0] ^= 0xFF;  // an adversary's write, in ACPI NVS, after each answer
  });
  ASSERT_EQ(Save(kBox, nvs, 8), EFI_SUCCESS);
  ASSERT_EQ(Save(kOther, nvs, 8), EFI_SUCCESS);
  // The first save copied 0x01 before the hook ran; the hook then turned the source byte into 0x01
  // ^ 0xFF = 0xFE, which the second save picked up. The stored copy does not follow later changes
  // to its source.
  EXPECT_EQ(handler_.Find(kBox)->bytes[0], 0x01);
  EXPECT_EQ(handler_.Find(kOther)->bytes[0], 0xFE) << "the second request read what the hook wrote";
  using Seen = std::vector<std::pair<uint32_t, EFI_STATUS>>;
  EXPECT_EQ(seen, (Seen{{LOCK_BOX_OPERATION_SAVE, EFI_SUCCESS}, {LOCK_BOX_OPERATION_SAVE, EFI_SUCCESS}}));
}

}  // namespace

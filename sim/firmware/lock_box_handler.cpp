/*
 * Keeps copies of memory buffers under GUIDs and answers requests to save, update, restore or mark
 * them, as the SMM side of a lock box. The constructor registers with the SMM core, which must
 * already be in the world, and requests then arrive at Handle. Handle checks the buffer, the
 * length, the lock state and injected faults before it dispatches to the operation, and it stores
 * a record of the outcome in requests_. The operations share boxes_ and vet the caller's addresses
 * before copying. RestoreInPlace is a separate path that writes marked boxes back without a
 * request.
 */
#include "sim/firmware/lock_box_handler.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"
#include "sim/firmware/smm.h"
#include "sim/guest_memory.h"
#include "sim/hex.h"

namespace sim {

namespace {

// Requests reach the handler without their first LOCK_BOX_REQUEST_OFFSET bytes, so this is the
// size that Handle expects to be told.
template <class REQUEST>
constexpr uint64_t ParameterLength() {
  return sizeof(REQUEST) - LOCK_BOX_REQUEST_OFFSET;
}

}  // namespace

const char *SmmRequestsAfterLockName(SmmRequestsAfterLock answer) {
  return answer == SmmRequestsAfterLock::kRefuse ? "refuse" : "carry-out";
}

// Accepts exactly the two names that SmmRequestsAfterLockName produces, so the two functions must
// change together. Other text gives nullopt and not a default.
std::optional<SmmRequestsAfterLock> SmmRequestsAfterLockByName(const std::string &name) {
  if (name == "carry-out") return SmmRequestsAfterLock::kCarryOut;
  if (name == "refuse") return SmmRequestsAfterLock::kRefuse;
  return std::nullopt;
}

const char *SmmRequestsInSmramName(SmmRequestsInSmram answer) {
  return answer == SmmRequestsInSmram::kIgnore ? "ignore" : "answer";
}

// The inverse of SmmRequestsInSmramName, with the same exact matching.
std::optional<SmmRequestsInSmram> SmmRequestsInSmramByName(const std::string &name) {
  if (name == "answer") return SmmRequestsInSmram::kAnswer;
  if (name == "ignore") return SmmRequestsInSmram::kIgnore;
  return std::nullopt;
}

LockBoxHandler::LockBoxHandler(World &world) : world_(world) {
  auto *smm = world.Find<SmmCore>();
  if (smm == nullptr) {
    std::fprintf(stderr, "sim: the lock box handler needs the SMM core in the world\n");
    std::abort();
  }
  // The callback captures this, so the object must stay alive at the same address for as long as
  // the SMM core can deliver requests.
  smm->RegisterSmiHandler(gLockBoxCommunicationGuid, [this](const SmiRequest &request, void *data, UINTN *size) {
    Handle(request, data, size);
    // The SMI itself succeeds even when the request is refused. The operation's own result travels
    // in HandlerStatus inside the buffer.
    return EFI_SUCCESS;
  });
}

const char *LockBoxHandler::OperationName(uint32_t operation) {
  switch (operation) {
    case LOCK_BOX_OPERATION_SAVE: return "save";
    case LOCK_BOX_OPERATION_UPDATE: return "update";
    case LOCK_BOX_OPERATION_RESTORE: return "restore";
    case LOCK_BOX_OPERATION_SET_ATTRIBUTES: return "set attributes";
    default: return "unknown";
  }
}

// The pointer leads into the boxes_ vector, so it holds until the next Save or Discard changes
// that vector.
const LockBox *LockBoxHandler::Find(const EFI_GUID &guid) const {
  for (const LockBox &box : boxes_)
    if (box.guid == guid) return &box;
  return nullptr;
}

LockBox *LockBoxHandler::FindMutable(const EFI_GUID &guid) { return const_cast<LockBox *>(Find(guid)); }

// Removes the box without a request record; a GUID that is not stored is no error.
void LockBoxHandler::Discard(const EFI_GUID &guid) {
  std::erase_if(boxes_, [&](const LockBox &box) { return box.guid == guid; });
}

// Partial overlap is enough, so a buffer that merely reaches into SMRAM counts. Without an SMM
// core there is no SMRAM to protect and the answer is false.
bool LockBoxHandler::InSmram(uint64_t address, uint64_t length) const {
  const SmmCore *smm = world_.Find<SmmCore>();
  return smm != nullptr && smm->smram().Overlaps(address, length);
}

// The whole span must lie in a single page range, live pool block or loaded image. A span that
// wraps past the top of the address space is refused first, since the comparisons below assume an
// ordered end.
bool LockBoxHandler::WritableFirmwareMemory(uint64_t address, uint64_t length) const {
  uint64_t end = address + length;
  if (end < address) return false;
  Memory &memory = world_.firmware().memory();
  // The range holding the first byte settles the answer. Two pages at 0x1000 end at 0x3000, so
  // 0x100 bytes from 0x2F00 fit and 0x101 do not.
  if (const PageRange *range = memory.FindPages(address))
    return end <= range->address + range->pages * EFI_PAGE_SIZE;
  for (const PoolBlock &block : memory.LivePool())
    if (address >= block.address && end <= block.address + block.size) return true;
  for (const auto &image : world_.loader().images()) {
    // end is exclusive, so the last byte is at end - 1. Testing end itself would reject a span
    // that finishes exactly at the end of the image.
    if (!image->unloaded() && image->Contains(reinterpret_cast<const void *>(address)) &&
        image->Contains(reinterpret_cast<const void *>(end - 1)))
      return true;
  }
  return false;
}

// The operation must be tested first. Handle passes whatever request it has, cast to the restore
// type, and Buffer and Length have their restore meaning for that operation alone.
bool LockBoxHandler::RestoreIntoReservedMemory(uint32_t operation, const LOCK_BOX_RESTORE_REQUEST &request) const {
  return operation == LOCK_BOX_OPERATION_RESTORE &&
         world_.firmware().memory().InReservedPages(request.Buffer, request.Length);
}

bool LockBoxHandler::HeldMemory(uint64_t address, uint64_t length) const {
  if (InGuestMemory(world_, address, length)) return true;
  // The caller's own stack: a driver hands over locals (a length, a header field).
  pthread_attr_t attributes;
  // The bounds belong to the running thread, so this depends on the handler running on the same
  // thread as the driver that sent the request.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return false;
  void *stack = nullptr;
  size_t stack_size = 0;
  pthread_attr_getstack(&attributes, &stack, &stack_size);
  pthread_attr_destroy(&attributes);
  uint64_t base = reinterpret_cast<uint64_t>(stack);
  uint64_t end = address + length;
  // The first comparison rejects a span that wraps; the others keep it between the lowest stack
  // address and the end of the stack.
  return end >= address && address >= base && end <= base + stack_size;
}

// Vets an address named in a request before it is read or written. Memory lost at ExitBootServices
// is tested first, so it gets EFI_ACCESS_DENIED and its own message instead of the general answer
// from Unheld. Both failures raise a guest error that starts with the text in what.
EFI_STATUS LockBoxHandler::Named(const char *what, uint64_t address, uint64_t length) {
  if (world_.firmware().memory().TakenAway(address, length)) {
    world_.GuestError("lock box handler", std::string(what) + " " + Hex(address) + ", " + std::to_string(length) +
                                              " bytes: boot services memory, taken away at ExitBootServices");
    return EFI_ACCESS_DENIED;
  }
  if (!HeldMemory(address, length)) return Unheld(what, address, length);
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Unheld(const char *what, uint64_t address, uint64_t length) {
  world_.GuestError("lock box handler", std::string(what) + " " + Hex(address) + ", " + std::to_string(length) +
                                            " bytes: not memory of the platform");
  return EFI_INVALID_PARAMETER;
}

// Every path fills in the record and ends with answered(). The early returns leave HandlerStatus
// in the buffer untouched, so for those the status appears in the record alone.
void LockBoxHandler::Handle(const SmiRequest &request, void *data, UINTN *size) {
  const LoadedImage *caller = request.caller;
  LockBoxRequestRecord record;
  record.caller = caller == nullptr ? std::string("firmware") : caller->name();
  record.from_smm = request.from_smm;
  // Captures the record by reference and stores a copy, so it must run after the last change to
  // the record. The hook then sees the stored entry.
  auto answered = [&] {
    requests_.push_back(record);
    if (after_request_) after_request_(requests_.back());
  };
  // Too short to hold even the request header: there is nowhere to answer.
  if (size == nullptr || *size < sizeof(LockBoxRequestHeader)) {
    record.status = EFI_INVALID_PARAMETER;
    answered();
    return;
  }
  // Tested before the header is read, because memory that has been taken away must not be touched,
  // not even to write a status.
  if (world_.firmware().memory().TakenAway(reinterpret_cast<uint64_t>(data), *size)) {
    world_.GuestError("lock box handler", record.caller + " sent a request in boot services memory, taken away at "
                                                          "ExitBootServices");
    record.status = EFI_ACCESS_DENIED;
    answered();
    return;
  }
  auto *header = static_cast<LockBoxRequestHeader *>(data);
  // The request structures begin LOCK_BOX_REQUEST_OFFSET bytes before data. Stepping back gives
  // their start, so the casts and the GUID offset below line up.
  auto *buffer = static_cast<uint8_t *>(data) - LOCK_BOX_REQUEST_OFFSET;
  record.operation = header->Operation;
  // Which rules the request is answered by: a handler that ignores requests in SMRAM takes a
  // request from SMM whose buffer lies outside it for one of code outside SMM.
  bool from_smm = request.from_smm;
  if (from_smm && smm_in_smram_ == SmmRequestsInSmram::kIgnore) {
    if (InSmram(reinterpret_cast<uint64_t>(data), *size)) {
      // Recorded as sent, so a test can see what went unanswered.
      const uint64_t head = sizeof(LockBoxRequestHeader) + sizeof(EFI_GUID);
      if (*size >= head) {
        std::memcpy(&record.guid, buffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER), sizeof(EFI_GUID));
        // The length has not been validated on this path, so the copy is limited both by the
        // record's space and by what follows the GUID.
        std::memcpy(record.arguments, buffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER) + sizeof(EFI_GUID),
                    std::min<uint64_t>(sizeof(record.arguments), *size - head));
      }
      record.ignored = true;
      record.status = static_cast<EFI_STATUS>(LOCK_BOX_STATUS_UNANSWERED);
      answered();
      return;
    }
    // From here the request falls under the lock and SMRAM rules for outside code, while
    // record.from_smm still shows where it came from.
    from_smm = false;
  }

  // Zero remains for an unknown operation and leads to EFI_UNSUPPORTED below.
  uint64_t expected = 0;
  switch (header->Operation) {
    case LOCK_BOX_OPERATION_SAVE: expected = ParameterLength<LOCK_BOX_SAVE_REQUEST>(); break;
    case LOCK_BOX_OPERATION_UPDATE: expected = ParameterLength<LOCK_BOX_UPDATE_REQUEST>(); break;
    case LOCK_BOX_OPERATION_RESTORE: expected = ParameterLength<LOCK_BOX_RESTORE_REQUEST>(); break;
    case LOCK_BOX_OPERATION_SET_ATTRIBUTES: expected = ParameterLength<LOCK_BOX_SET_ATTRIBUTES_REQUEST>(); break;
    default: break;
  }

  EFI_STATUS status;
  const SmmCore *smm = world_.Find<SmmCore>();
  if (expected == 0) {
    status = EFI_UNSUPPORTED;
  } else if (header->ParameterLength != *size || *size != expected) {
    // The length in the header and the real size must both equal the exact length of the
    // operation. A longer request is refused like a shorter one, and its GUID is not recorded.
    status = EFI_INVALID_PARAMETER;
  } else {
    std::memcpy(&record.guid, buffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER), sizeof(EFI_GUID));
    // This copy is not clamped, so record.arguments must have room for the longest arguments of
    // the four operations.
    std::memcpy(record.arguments, buffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER) + sizeof(EFI_GUID),
                expected - sizeof(LockBoxRequestHeader) - sizeof(EFI_GUID));
    bool locked = smm != nullptr && smm->smm_locked();
    // A request with no calling image comes from the firmware itself and is exempt from this rule.
    if (locked && !from_smm && caller != nullptr &&
        !RestoreIntoReservedMemory(header->Operation, *reinterpret_cast<LOCK_BOX_RESTORE_REQUEST *>(buffer))) {
      // Once SMM is locked, code outside SMM may only read a box into memory nobody else reuses.
      status = EFI_ACCESS_DENIED;
    } else if (locked && from_smm && smm_after_lock_ == SmmRequestsAfterLock::kRefuse &&
               header->Operation != LOCK_BOX_OPERATION_RESTORE) {
      // Under this setting SMM code can still read boxes back after the lock, but no longer save,
      // update or mark them.
      status = EFI_ACCESS_DENIED;
    } else if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kLockBoxHandler, record.caller, [&] {
                 return std::string(OperationName(header->Operation)) + " " + GuidName(record.guid);
               })) {
      // A chosen answer: the handler does nothing and reports the status.
      status = failed;
    } else {
      switch (header->Operation) {
        case LOCK_BOX_OPERATION_SAVE:
          // The operations receive the local from_smm, which may have been cleared above, and not
          // the flag of the original request.
          status = Save(*reinterpret_cast<LOCK_BOX_SAVE_REQUEST *>(buffer), record.caller, from_smm);
          break;
        case LOCK_BOX_OPERATION_UPDATE:
          status = Update(*reinterpret_cast<LOCK_BOX_UPDATE_REQUEST *>(buffer), from_smm);
          break;
        case LOCK_BOX_OPERATION_RESTORE:
          status = Restore(*reinterpret_cast<LOCK_BOX_RESTORE_REQUEST *>(buffer), from_smm);
          break;
        default:
          // Unknown operations were answered earlier, so the default case can only be set
          // attributes.
          status = SetAttributes(*reinterpret_cast<LOCK_BOX_SET_ATTRIBUTES_REQUEST *>(buffer));
          break;
      }
    }
  }
  record.status = status;
  // With leave_status_alone_ set, the caller finds its own value still in the field, while the
  // record keeps the real result.
  if (!leave_status_alone_) header->HandlerStatus = status;
  answered();
}

// Stores a copy, so later changes to the source do not reach the box. The source address is kept
// for restoring in place. The SMRAM test comes before Named, so outside code pointing there is
// denied without a guest error.
EFI_STATUS LockBoxHandler::Save(const LOCK_BOX_SAVE_REQUEST &request, const std::string &owner, bool smram) {
  if (request.Buffer == 0 || request.Length == 0) return EFI_INVALID_PARAMETER;
  if (request.Buffer + request.Length < request.Buffer) return EFI_INVALID_PARAMETER;
  if (!smram && InSmram(request.Buffer, request.Length)) return EFI_ACCESS_DENIED;
  // A second save under the same GUID is refused and the existing box stays as it is.
  if (Find(request.Guid) != nullptr) return EFI_ALREADY_STARTED;
  if (EFI_STATUS named = Named("save from", request.Buffer, request.Length)) return named;
  const auto *source = reinterpret_cast<const uint8_t *>(request.Buffer);
  boxes_.push_back(LockBox{request.Guid, request.Buffer, std::vector<uint8_t>(source, source + request.Length), 0, owner});
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::SetAttributes(const LOCK_BOX_SET_ATTRIBUTES_REQUEST &request) {
  if ((request.Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) return EFI_INVALID_PARAMETER;
  LockBox *box = FindMutable(request.Guid);
  if (box == nullptr) return EFI_NOT_FOUND;
  // The value replaces the old attributes, so sending zero takes the restore-in-place mark away
  // again.
  box->attributes = request.Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS LockBoxHandler::Update(const LOCK_BOX_UPDATE_REQUEST &request, bool smram) {
  if (request.Buffer == 0 || request.Length == 0) return EFI_INVALID_PARAMETER;
  LockBox *box = FindMutable(request.Guid);
  if (box == nullptr) return EFI_NOT_FOUND;
  // A box does not grow. In a 16-byte box, offset 12 with length 4 ends at 16 and fits, while
  // length 5 ends at 17 and is refused. The wrap test catches a huge offset whose sum would look
  // small.
  uint64_t end = request.Offset + request.Length;
  if (end < request.Offset || end > box->bytes.size()) return EFI_BAD_BUFFER_SIZE;
  if (!smram && InSmram(request.Buffer, request.Length)) return EFI_ACCESS_DENIED;
  if (EFI_STATUS named = Named("update from", request.Buffer, request.Length)) return named;
  std::memcpy(box->bytes.data() + request.Offset, reinterpret_cast<const void *>(request.Buffer), request.Length);
  return EFI_SUCCESS;
}

// The request is not const because Length is also an output: it returns the size of the box, both
// on success and when the buffer is too small.
EFI_STATUS LockBoxHandler::Restore(LOCK_BOX_RESTORE_REQUEST &request, bool smram) {
  LockBox *box = FindMutable(request.Guid);
  if (box == nullptr) return EFI_NOT_FOUND;
  uint64_t size = box->bytes.size();
  uint64_t destination = request.Buffer;
  if (destination == 0) {
    // No destination: back to where the box was saved from.
    if (request.Length != 0) return EFI_INVALID_PARAMETER;
    destination = box->address;
  } else if (request.Length < size) {
    // A 32-byte box with a Length of 16 sets Length to 32 and copies nothing, so the caller can
    // retry with enough room.
    request.Length = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The checks cover the box's size and not the Length offered, since no more than that is
  // written.
  if (!smram && InSmram(destination, size)) return EFI_ACCESS_DENIED;
  // The memory a box was saved from may have been freed since.
  if (EFI_STATUS named = Named("restore to", destination, size)) return named;
  std::memcpy(reinterpret_cast<void *>(destination), box->bytes.data(), size);
  request.Length = size;
  return EFI_SUCCESS;
}

// Writes back the boxes marked restore-in-place and returns how many were written. A box whose
// memory is gone raises a guest error and is skipped, so the rest are still restored. The lock
// state is not consulted, and the boxes stay stored.
size_t LockBoxHandler::RestoreInPlace() {
  size_t restored = 0;
  for (const LockBox &box : boxes_) {
    if ((box.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) continue;
    if (!WritableFirmwareMemory(box.address, box.bytes.size())) {
      world_.GuestError("lock box handler", "restore-in-place box " + GuidToString(box.guid) + " was saved from " +
                                                Hex(box.address) + ", which is no longer firmware memory");
      continue;
    }
    std::memcpy(reinterpret_cast<void *>(box.address), box.bytes.data(), box.bytes.size());
    ++restored;
  }
  return restored;
}

}  // namespace sim

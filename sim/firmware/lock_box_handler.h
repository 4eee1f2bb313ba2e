// The SMM lock box handler: an SMI handler of the SMM core for the lock box GUID, reached from
// outside SMM through SMM communication and from code in SMM through SmiManage. It keeps copies
// of memory blocks by GUID and answers each request as a trusted handler does. It validates the
// request (sizes, operation, addresses), refuses a second save of one GUID (EFI_ALREADY_STARTED),
// an unknown GUID (EFI_NOT_FOUND), an update past the saved length (EFI_BAD_BUFFER_SIZE), a
// restore into a too small buffer (EFI_BUFFER_TOO_SMALL, with the length needed), attributes
// other than bit 0 (EFI_INVALID_PARAMETER). A request from outside SMM may name no SMRAM, and once
// SMM is locked only a restore into ACPI NVS or reserved memory is carried out for it
// (EFI_ACCESS_DENIED). A request from SMM may name SMRAM (its caller's locals); once SMM is locked
// its restores are carried out and its saves, updates and attribute changes as the handler's
// setting says. A handler like OVMF's ignores, before and after the lock, a request from SMM whose
// buffer lies in SMRAM and answers one outside SMRAM as it answers code outside SMM (a setting too).
// On S3 resume it writes every restore-in-place box back to where it was saved from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/protocols/lock_box.h"
#include "sim/world.h"

namespace sim {

struct LockBox {
  EFI_GUID guid{};
  uint64_t address = 0;  // where it was saved from
  std::vector<uint8_t> bytes;
  uint64_t attributes = 0;
  std::string owner;
};

// What the handler does, once SMM is locked, with a save, update or set-attributes request from
// code in SMM: carry it out, or refuse it with EFI_ACCESS_DENIED as it refuses requests from outside.
enum class SmmRequestsAfterLock : uint8_t { kCarryOut, kRefuse };
const char *SmmRequestsAfterLockName(SmmRequestsAfterLock answer);  // "carry-out", "refuse"
std::optional<SmmRequestsAfterLock> SmmRequestsAfterLockByName(const std::string &name);

// What the handler does with a request from code in SMM (through SmiManage) whose buffer lies in
// SMRAM: answer it as a request from SMM, or, as OVMF's handler was measured to, ignore it before
// and after the lock (nothing saved or restored, HandlerStatus left as the caller set it, SmiManage
// still EFI_SUCCESS). A handler that ignores those answers a request from SMM whose buffer lies
// outside SMRAM exactly as it answers code outside SMM.
enum class SmmRequestsInSmram : uint8_t { kAnswer, kIgnore };
const char *SmmRequestsInSmramName(SmmRequestsInSmram answer);  // "answer", "ignore"
std::optional<SmmRequestsInSmram> SmmRequestsInSmramByName(const std::string &name);

struct SmiRequest;

struct LockBoxRequestRecord {
  std::string caller;
  bool from_smm = false;  // through SmiManage, else through SMM communication
  uint32_t operation = 0;
  EFI_GUID guid{};
  // Save: address, length. Update: offset, address, length. Restore: address, length (as sent).
  // Set attributes: attributes.
  uint64_t arguments[3] = {};
  EFI_STATUS status = EFI_SUCCESS;  // what the handler answered, stored or not
  bool ignored = false;  // left unanswered: a request from SMM in SMRAM, to a handler that ignores those
};

class LockBoxHandler : public Component {
 public:
  // Registers itself with the world's SmmCore, which must exist.
  explicit LockBoxHandler(World &world);

  const LockBox *Find(const EFI_GUID &guid) const;
  const std::vector<LockBox> &boxes() const { return boxes_; }
  // A box the handler no longer has, as after a corrupted SMRAM.
  void Discard(const EFI_GUID &guid);

  // The handler does its work but leaves HandlerStatus as the caller filled it.
  void LeaveStatusAlone(bool leave = true) { leave_status_alone_ = leave; }

  void set_smm_requests_after_lock(SmmRequestsAfterLock answer) { smm_after_lock_ = answer; }
  SmmRequestsAfterLock smm_requests_after_lock() const { return smm_after_lock_; }
  void set_smm_requests_in_smram(SmmRequestsInSmram answer) { smm_in_smram_ = answer; }
  SmmRequestsInSmram smm_requests_in_smram() const { return smm_in_smram_; }

  // Runs after each request is answered, before its caller goes on: an adversarial writer that
  // changes memory between two requests of one caller's operation hooks in here.
  void AfterEachRequest(std::function<void(const LockBoxRequestRecord &)> hook) { after_request_ = std::move(hook); }

  const std::vector<LockBoxRequestRecord> &requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }

  // Writes every box with LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE back; returns how many were written.
  size_t RestoreInPlace();
  void OnResume() override { RestoreInPlace(); }

  static const char *OperationName(uint32_t operation);

 private:
  void Handle(const SmiRequest &request, void *data, UINTN *size);
  // `smram` allows SMRAM as source or destination (for a request from SMM).
  EFI_STATUS Save(const LOCK_BOX_SAVE_REQUEST &request, const std::string &owner, bool smram);
  EFI_STATUS Update(const LOCK_BOX_UPDATE_REQUEST &request, bool smram);
  EFI_STATUS Restore(LOCK_BOX_RESTORE_REQUEST &request, bool smram);
  EFI_STATUS SetAttributes(const LOCK_BOX_SET_ATTRIBUTES_REQUEST &request);
  LockBox *FindMutable(const EFI_GUID &guid);
  bool RestoreIntoReservedMemory(uint32_t operation, const LOCK_BOX_RESTORE_REQUEST &request) const;
  bool InSmram(uint64_t address, uint64_t length) const;
  // Whether [address, address + length) is memory the handler may write back into.
  bool WritableFirmwareMemory(uint64_t address, uint64_t length) const;
  // Memory of the simulated world (firmware pool and pages, SMRAM, an image, a configuration
  // value) or the calling code's stack: what a request may name to be read or written. Anything
  // else is no memory of the platform; the request is refused and recorded as a fault of its caller.
  bool HeldMemory(uint64_t address, uint64_t length) const;
  EFI_STATUS Unheld(const char *what, uint64_t address, uint64_t length);
  // EFI_SUCCESS when a request may read or write [address, address + length): memory of the
  // platform that ExitBootServices did not take away. Else a guest error, and the status.
  EFI_STATUS Named(const char *what, uint64_t address, uint64_t length);

  World &world_;
  std::vector<LockBox> boxes_;
  std::vector<LockBoxRequestRecord> requests_;
  bool leave_status_alone_ = false;
  SmmRequestsAfterLock smm_after_lock_ = SmmRequestsAfterLock::kCarryOut;
  SmmRequestsInSmram smm_in_smram_ = SmmRequestsInSmram::kAnswer;
  std::function<void(const LockBoxRequestRecord &)> after_request_;
};

}  // namespace sim

// SMM as the driver sees it: EFI_SMM_BASE2_PROTOCOL answering InSmm and GetSmstLocation for the
// image that calls it, the SMM system table with pool from SMRAM (a region of its own, apart from
// the firmware memory arena) and protocol notifications, and the platform's lock sequence: DXE SMM
// ready-to-lock in the boot services database, then SMM ready-to-lock inside SMM.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/protocols/smm.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/memory.h"
#include "sim/world.h"

namespace sim {

// SMRAM: pool blocks handed out from one region, each accounted with its owner, and the stack SMM
// code runs on at its top. Fresh blocks are filled with a pattern, as SMRAM pool is not zeroed.
class Smram {
 public:
  static constexpr uint64_t kStackSize = 0x40000;
  // `size` bytes of pool, and the stack above them.
  explicit Smram(uint64_t size);
  ~Smram();
  Smram(const Smram &) = delete;
  Smram &operator=(const Smram &) = delete;

  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, uint64_t size, void **buffer, const std::string &owner);
  // On failure `error` says what the caller did wrong.
  EFI_STATUS Free(void *buffer, std::string *error);
  std::vector<PoolBlock> Live(const std::string &owner = {}) const;
  // Whether any byte of [address, address + length) lies in SMRAM.
  bool Overlaps(uint64_t address, uint64_t length) const;

  uint64_t base() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t size() const { return size_; }
  uint8_t *stack_base() const { return base_ + size_; }

  static constexpr uint8_t kFreshPattern = 0xAF;

 private:
  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
  std::map<uint64_t, PoolBlock> blocks_;  // by offset
};

struct SmmNotification {
  uint64_t id = 0;
  EFI_GUID guid{};
  EFI_SMM_NOTIFY_FN function = nullptr;
  std::string owner;
};

class SmmCore : public Component {
 public:
  explicit SmmCore(World &world, uint64_t smram_size = 0x100000);
  ~SmmCore() override;
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  // EFI_SMM_BASE2_PROTOCOL in the boot services database.
  void Install();
  void Uninstall();
  bool installed() const { return handle_ != nullptr; }
  EFI_SMM_BASE2_PROTOCOL *base2() { return &instance_.protocol; }
  EFI_SMM_SYSTEM_TABLE2 *smst() { return &smst_; }
  Smram &smram() { return smram_; }
  // SmmAllocatePool fails on demand.
  CallFault &pool_allocation() { return world_.firmware().faults().At(FaultSite::kSmramAllocatePool); }

  // ---- The lock sequence, run by a test or the board.
  // Installs the DXE SMM ready-to-lock protocol; its notifications run as the install signals them.
  void SignalDxeSmmReadyToLock();
  // Installs the SMM ready-to-lock protocol in the SMM database and runs its SMM notifications.
  void SignalSmmReadyToLock();
  // Both, in the platform's order.
  void ReadyToLock();
  bool dxe_ready_to_lock() const { return dxe_ready_to_lock_handle_ != nullptr; }
  bool smm_locked() const { return smm_locked_; }

  // The firmware's own DXE SMM ready-to-lock handler, which locks SMM (SignalSmmReadyToLock) at
  // TPL_CALLBACK. Notifications of one protocol at one TPL run in the order they were registered,
  // so registering it before a driver loads locks SMM before that driver's notification runs, as
  // for a driver dispatched after the SMM IPL. Unless registered earlier, SignalDxeSmmReadyToLock
  // registers it just before it installs the protocol, so it runs after every other notification.
  void RegisterLockHandler();
  bool lock_handler_registered() const { return lock_event_ != nullptr; }

  // Runs `code` as SMM runs it: on the stack in SMRAM. Code already on that stack runs as it is.
  void RunInSmm(const std::function<void()> &code);
  bool on_smram_stack() const { return on_smram_stack_; }

  // The SMM protocol database, as far as notifications see it: an install runs the notifications
  // registered for the protocol.
  void InstallSmmProtocol(const EFI_GUID &guid, void *interface);
  const std::vector<SmmNotification> &notifications() const { return notifications_; }

  // Used by the EFIAPI members.
  static SmmCore &Current();
  World &world() { return world_; }
  const LoadedImage *Caller(const void *return_address) const;
  std::string OwnerOf(const void *return_address) const;
  EFI_STATUS RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, void **registration,
                            const void *return_address);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const void *return_address);
  EFI_STATUS FreePool(void *buffer, const void *return_address);

 private:
  // The protocol, and the core it belongs to right behind it.
  struct Instance {
    EFI_SMM_BASE2_PROTOCOL protocol;
    SmmCore *self;
  };
  // An SMST service called from code that is not in SMM is a fault of the caller.
  bool CheckInSmm(const char *service, const void *return_address);

  World &world_;
  Smram smram_;
  Instance instance_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_HANDLE handle_ = nullptr;
  EFI_HANDLE dxe_ready_to_lock_handle_ = nullptr;
  bool smm_locked_ = false;
  std::vector<SmmNotification> notifications_;
  uint64_t next_notification_ = 1;
  struct SmmProtocol {
    EFI_GUID guid;
    void *interface;
    EFI_HANDLE handle;
  };
  std::vector<SmmProtocol> smm_protocols_;
  uint64_t next_smm_handle_ = 1;
  uint8_t ready_to_lock_marker_ = 0;  // the interface of both ready-to-lock protocols
  EFI_EVENT lock_event_ = nullptr;
  void *lock_registration_ = nullptr;
  bool on_smram_stack_ = false;
};

}  // namespace sim

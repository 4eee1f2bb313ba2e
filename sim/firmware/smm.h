// SMM as the driver sees it: EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL in the boot
// services database, the SMM system table with pool from SMRAM, protocol notifications and SMI
// handlers, and the platform's lock sequence: DXE SMM ready-to-lock in the boot services database,
// then SMM ready-to-lock inside SMM.
//
// SMRAM is the pool region with the SMM stack above it and the mapping of every image loaded into
// SMM. "In SMM" is how code was entered: by the SMM core's dispatch of an SMM image's entry, by an
// SMI (Communicate, or RunInSmm for tests and tools), by an SMM notification or SMI handler. As on
// hardware, SMRAM is closed to code outside SMM once the SMM core is installed, and SMM code that
// calls a firmware service outside SMRAM after its entry returned makes a call out of SMRAM: both
// are guest errors.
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

struct SmramRange {
  uint64_t base = 0;
  uint64_t size = 0;
  std::string what;  // "SMRAM pool and SMM stack", "image tolvane-smm"
};

// SMRAM: pool blocks handed out from one region, each accounted with its owner, the stack SMM
// code runs on at its top, and the ranges of the images loaded into SMM. Fresh blocks are filled
// with a pattern, as SMRAM pool is not zeroed.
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
  // Whether any byte of [address, address + length) lies in SMRAM: the pool region, the stack or
  // an SMM image.
  bool Overlaps(uint64_t address, uint64_t length) const;
  // Whether a code or data address lies in SMRAM.
  bool Contains(const void *address) const { return Overlaps(reinterpret_cast<uint64_t>(address), 1); }

  // An image mapped into SMRAM; its range counts as SMRAM from now on.
  void AddImage(uint64_t base, uint64_t size, const std::string &name);
  // The pool region with the stack above it first, then each SMM image in load order.
  const std::vector<SmramRange> &ranges() const { return ranges_; }

  uint64_t base() const { return reinterpret_cast<uint64_t>(base_); }
  uint64_t size() const { return size_; }  // of the pool region
  uint8_t *stack_base() const { return base_ + size_; }

  static constexpr uint8_t kFreshPattern = 0xAF;

 private:
  uint8_t *base_ = nullptr;
  uint64_t size_ = 0;
  std::map<uint64_t, PoolBlock> blocks_;  // by offset
  std::vector<SmramRange> ranges_;
};

struct SmmNotification {
  uint64_t id = 0;
  EFI_GUID guid{};
  EFI_SMM_NOTIFY_FN function = nullptr;
  std::string owner;
};

// One request an SMI handler gets: from code in SMM through SmiManage, or from outside SMM through
// the communication layer.
struct SmiRequest {
  bool from_smm = false;
  const LoadedImage *caller = nullptr;  // the image whose code made the request, null for the simulator
};

// A call from SMM code, after its image's entry returned, into a service outside SMRAM.
struct SmmCallout {
  std::string caller;  // image name
  std::string callee;  // "LocateProtocol", "Communicate", ...
  uint64_t time_ns = 0;
};

class SmmCore : public Component {
 public:
  // A handler of the simulator's own: it answers in the caller's buffer, `*size` bytes long.
  using SmiHandler = std::function<EFI_STATUS(const SmiRequest &request, void *buffer, UINTN *size)>;

  explicit SmmCore(World &world, uint64_t smram_size = 0x100000);
  ~SmmCore() override;
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  // EFI_SMM_BASE2_PROTOCOL and, unless left out, EFI_SMM_ACCESS2_PROTOCOL on one handle of the
  // boot services database. The SMM core is then loaded and SMRAM closed.
  void Install(bool access2 = true);
  void Uninstall();
  bool installed() const { return handle_ != nullptr; }
  EFI_SMM_BASE2_PROTOCOL *base2() { return &instance_.protocol; }
  EFI_SMM_ACCESS2_PROTOCOL *access2() { return &access_.protocol; }
  EFI_SMM_SYSTEM_TABLE2 *smst() { return &smst_; }
  Smram &smram() { return smram_; }
  const Smram &smram() const { return smram_; }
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
  // Code outside SMM can no longer reach SMRAM: from the SMM core's install on.
  bool smram_closed() const { return smram_closed_; }

  // The firmware's own DXE SMM ready-to-lock handler, which locks SMM (SignalSmmReadyToLock) at
  // TPL_CALLBACK. Notifications of one protocol at one TPL run in the order they were registered,
  // so registering it before a driver loads locks SMM before that driver's notification runs, as
  // for a driver dispatched after the SMM IPL. Unless registered earlier, SignalDxeSmmReadyToLock
  // registers it just before it installs the protocol, so it runs after every other notification.
  void RegisterLockHandler();
  bool lock_handler_registered() const { return lock_event_ != nullptr; }

  // ---- SMM mode.
  // Runs `code` in SMM, as an SMI enters it: on the stack in SMRAM. Entries nest; code already on
  // that stack stays on it. `owner` names the SMM driver whose code runs (an image name): SMRAM
  // pool blocks of every other owner must come out of the entry unchanged. Without an owner only
  // the code that runs inside it under an owner is held to that.
  void RunInSmm(const std::function<void()> &code, const std::string &owner = {});
  // SMM entered for the simulator's own code (an SMI on its way to a handler, a handler of the
  // simulator): the mode only, on the stack it is on; image code it reaches goes through RunInSmm.
  void EnterSmm(const std::function<void()> &code);
  bool in_smm() const { return smm_depth_ != 0; }
  bool on_smram_stack() const { return on_smram_stack_; }

  // ---- SMI handlers, as SmiHandlerRegister and SmiManage of the SMST see them.
  // Registers a handler of the simulator's own for `guid`.
  void RegisterSmiHandler(const EFI_GUID &guid, SmiHandler handler);
  // Runs every handler registered for `guid` on the caller's buffer: EFI_NOT_FOUND when there is
  // none. Both SmiManage and the communication layer come here.
  EFI_STATUS DispatchSmi(const EFI_GUID *guid, const void *context, void *buffer, UINTN *size,
                         const SmiRequest &request);

  // ---- Calls out of SMRAM, and into it.
  // Every firmware service outside SMRAM passes here first (Firmware::Enter). A call from an SMM
  // image whose entry returned, in SMM, is recorded and a guest error; so is a call from SMRAM
  // code running outside SMM once SMRAM is closed.
  void CheckCaller(const char *service, const void *return_address);
  const std::vector<SmmCallout> &callouts() const { return callouts_; }
  void ClearCallouts() { callouts_.clear(); }
  // Whether code outside SMM may run `function` now: not when it lies in SMRAM and SMRAM is
  // closed (a guest error naming `what`). In SMM everything may run.
  bool MayRunOutsideSmm(const void *function, const std::string &what);

  // ---- SMRAM that SMM code does not own.
  // A block of SMRAM pool for another SMM driver, `owner`, filled with `fill`.
  void *AllocateForDriver(const std::string &owner, uint64_t size, uint8_t fill = kForeignFill);
  static constexpr uint8_t kForeignFill = 0x5A;

  // The SMM protocol database: an install runs the notifications registered for the protocol. An
  // SMRAM pool block holding an installed interface is shared by design, so writes into it by other
  // SMM drivers are no fault.
  EFI_HANDLE InstallSmmProtocol(const EFI_GUID &guid, void *interface);
  void *LocateSmmProtocol(const EFI_GUID &guid) const;
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                         void *interface, const void *return_address);
  EFI_STATUS SmmLocateProtocol(const EFI_GUID *protocol, void **interface, const void *return_address);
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
  EFI_STATUS SmiManage(const EFI_GUID *guid, const void *context, void *buffer, UINTN *size,
                       const void *return_address);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *guid, EFI_HANDLE *dispatch,
                                const void *return_address);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatch, const void *return_address);
  EFI_STATUS GetCapabilities(UINTN *size, EFI_SMRAM_DESCRIPTOR *map);
  // An SMST service called from code that is not in SMM is a fault of the caller.
  bool CheckInSmm(const char *service, const void *return_address);

 private:
  // The protocol, and the core it belongs to right behind it.
  struct Instance {
    EFI_SMM_BASE2_PROTOCOL protocol;
    SmmCore *self;
  };
  struct AccessInstance {
    EFI_SMM_ACCESS2_PROTOCOL protocol;
    SmmCore *self;
  };
  struct Handler {
    EFI_HANDLE dispatch;
    bool root;  // registered with no GUID
    EFI_GUID guid;
    EFI_SMM_HANDLER_ENTRY_POINT2 image_handler;  // an image's, or
    SmiHandler own;                              // the simulator's
    std::string owner;
  };
  // The SMRAM pool blocks of other owners than a frame's, as they were when it was last checked.
  struct Frame {
    std::string owner;
    std::vector<std::pair<PoolBlock, std::vector<uint8_t>>> foreign;
  };
  void RunOnSmramStack(const std::function<void()> &code);
  void Snapshot(Frame &frame);
  void CheckFrame(Frame &frame);
  void UpdateAccessState();

  World &world_;
  Smram smram_;
  Instance instance_{};
  AccessInstance access_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_HANDLE handle_ = nullptr;
  bool access2_installed_ = false;
  EFI_HANDLE dxe_ready_to_lock_handle_ = nullptr;
  bool smm_locked_ = false;
  bool smram_closed_ = false;
  std::vector<SmmNotification> notifications_;
  uint64_t next_notification_ = 1;
  struct SmmProtocol {
    EFI_GUID guid;
    void *interface;
    EFI_HANDLE handle;
  };
  std::vector<SmmProtocol> smm_protocols_;
  uint64_t next_smm_handle_ = 1;
  std::vector<Handler> handlers_;
  uint64_t next_dispatch_ = 1;
  uint8_t ready_to_lock_marker_ = 0;  // the interface of both ready-to-lock protocols
  EFI_EVENT lock_event_ = nullptr;
  void *lock_registration_ = nullptr;
  bool on_smram_stack_ = false;
  unsigned smm_depth_ = 0;
  std::vector<Frame> frames_;
  std::vector<SmmCallout> callouts_;
};

// Before code outside SMM (the simulator, a tool, a test) calls a member of a protocol it found in
// the DXE database: whether the member may run (SmmCore::MayRunOutsideSmm; true without SMM).
bool MayCallProtocolMember(World &world, const void *member, const std::string &what);

}  // namespace sim

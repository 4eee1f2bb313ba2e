/*
 * Simulates System Management Mode: pool and a stack in one mapped region, a system table of
 * services, and the platform's lock sequence. The EFIAPI functions take their return address and
 * pass it to the SmmCore, which uses it to find the calling image and decide whether that image
 * may use the service. The table's slots carry no instance, so they go through g_smm and need a
 * live core. Installing an SMM protocol runs the matching notifications on the SMRAM stack, and
 * locking ends in such an install.
 */
#include "sim/firmware/smm.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"

namespace sim {

namespace {

constexpr uint64_t kSmstSignature = 0x54534D53;  // "SMST"
constexpr uint32_t kSmstRevision = (1u << 16) | 10u;
constexpr uint64_t kSmramAlignment = 16;
constexpr uint64_t kSmmHandleBase = 0x7C000000;

// A macro, so that the address is that of the function it is expanded in. Inside a helper function
// it would point back into the simulator instead of the calling image.
#define CALLER() __builtin_return_address(0)

SmmCore *g_smm = nullptr;

// Sizes go up to a multiple of 16: 1 gives 16, 16 stays and 17 gives 32. Zero also gives 16, so
// that an empty block occupies an offset of its own and the next block cannot land on the same
// key.
uint64_t Rounded(uint64_t size) {
  uint64_t rounded = (size + kSmramAlignment - 1) & ~(kSmramAlignment - 1);
  return rounded == 0 ? kSmramAlignment : rounded;
}

// Must keep the layout of SmmCore::Instance, which is private to that class: Self reads the core
// through this type from a pointer to that object's protocol.
struct Base2Instance {
  EFI_SMM_BASE2_PROTOCOL protocol;
  SmmCore *self;
};

SmmCore &Self(CONST EFI_SMM_BASE2_PROTOCOL *This) {
  return This != nullptr ? *reinterpret_cast<const Base2Instance *>(This)->self : SmmCore::Current();
}

EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  // An injected failure returns before InSmram is written, so the caller's variable keeps its old
  // value.
  if (EFI_STATUS failed = World::Current().firmware().Inject(FaultSite::kInSmm, CALLER(), [] { return std::string(); }))
    return failed;
  // An address in no loaded image gives FALSE with a success status. CheckInSmm treats the same
  // case the other way and lets it through.
  const LoadedImage *image = Self(This).Caller(CALLER());
  *InSmram = (image != nullptr && image->in_smm()) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS failed =
          World::Current().firmware().Inject(FaultSite::kGetSmstLocation, CALLER(), [] { return std::string(); }))
    return failed;
  SmmCore &smm = Self(This);
  const LoadedImage *image = smm.Caller(CALLER());
  // Only code running inside SMM may have the table.
  if (image == nullptr || !image->in_smm()) return EFI_UNSUPPORTED;
  *Smst = smm.smst();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return SmmCore::Current().AllocatePool(PoolType, Size, Buffer, CALLER());
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) { return SmmCore::Current().FreePool(Buffer, CALLER()); }

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration) {
  return SmmCore::Current().RegisterNotify(Protocol, Function, Registration, CALLER());
}

}  // namespace

// ---- SMRAM -----------------------------------------------------------------------------------

Smram::Smram(uint64_t size) : size_(size) {
  // Pool and stack share one mapping, stack directly above pool. The mapping is page aligned, so
  // offsets that are multiples of 16 give pointers aligned to 16.
  void *region = mmap(nullptr, size + kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    std::fprintf(stderr, "sim: cannot map %llu bytes of SMRAM\n", static_cast<unsigned long long>(size + kStackSize));
    std::abort();
  }
  base_ = static_cast<uint8_t *>(region);
}

Smram::~Smram() { munmap(base_, size_ + kStackSize); }

EFI_STATUS Smram::Allocate(EFI_MEMORY_TYPE type, uint64_t size, void **buffer, const std::string &owner) {
  // Has to come before rounding, which wraps near the top of the range: a size of 2^64 - 1 would
  // round to 16 and succeed.
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  uint64_t rounded = Rounded(size);
  // First fit between the live blocks.
  uint64_t offset = 0;
  // The map is ordered by offset, so offset is the end of the last block passed. With blocks of 20
  // bytes at 0 and 16 bytes at 64, a request for 32 moves to 32 and stops there, since 64 >= 32 +
  // 32. A request for 48 does not fit the gap and goes to 80.
  for (const auto &[start, block] : blocks_) {
    if (start >= offset + rounded) break;
    offset = start + Rounded(block.size);
  }
  if (offset + rounded > size_) return EFI_OUT_OF_RESOURCES;
  std::memset(base_ + offset, kFreshPattern, rounded);
  // Keeps the size that was asked for, which is why the search above rounds it again.
  blocks_[offset] = PoolBlock{reinterpret_cast<uintptr_t>(base_ + offset), size, type, owner};
  *buffer = base_ + offset;
  return EFI_SUCCESS;
}

EFI_STATUS Smram::Free(void *buffer, std::string *error) {
  auto address = reinterpret_cast<uint64_t>(buffer);
  // Only the exact start of a live block matches; a pointer into the middle of one, or a block
  // freed already, is refused. The test against base() keeps the subtraction from wrapping.
  auto it = address >= base() ? blocks_.find(address - base()) : blocks_.end();
  if (it == blocks_.end()) {
    *error = "SmmFreePool of " + std::to_string(address) + ", which is not an SMRAM pool block";
    return EFI_INVALID_PARAMETER;
  }
  blocks_.erase(it);
  return EFI_SUCCESS;
}

std::vector<PoolBlock> Smram::Live(const std::string &owner) const {
  std::vector<PoolBlock> live;
  for (const auto &[offset, block] : blocks_)
    if (owner.empty() || block.owner == owner) live.push_back(block);
  return live;
}

bool Smram::Overlaps(uint64_t address, uint64_t length) const {
  if (length == 0) return false;
  // The last byte is inclusive, so a range ending at base() - 1 does not overlap.
  uint64_t last = address + length - 1;
  // A range that runs past the top of the address space is cut off there; the wrapped value would
  // be small and miss SMRAM.
  if (last < address) last = UINT64_MAX;
  return address < base() + size_ + kStackSize && last >= base();
}

// ---- SMM core --------------------------------------------------------------------------------

SmmCore &SmmCore::Current() {
  if (g_smm == nullptr) {
    std::fprintf(stderr, "sim: an SMM service was called with no SMM in the world\n");
    std::abort();
  }
  return *g_smm;
}

SmmCore::SmmCore(World &world, uint64_t smram_size) : world_(world), smram_(smram_size) {
  g_smm = this;
  instance_.protocol.InSmm = InSmm;
  instance_.protocol.GetSmstLocation = GetSmstLocation;
  instance_.self = this;
  smst_.Hdr.Signature = kSmstSignature;
  smst_.Hdr.Revision = kSmstRevision;
  smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst_.SmmAllocatePool = SmmAllocatePool;
  smst_.SmmFreePool = SmmFreePool;
  smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst_.NumberOfCpus = 1;
}

SmmCore::~SmmCore() {
  // A core built later has taken over g_smm, and destroying the earlier one must not clear it.
  if (g_smm == this) g_smm = nullptr;
}

void SmmCore::Install() {
  if (installed()) return;
  handle_ = world_.firmware().NewHandle("SMM");
  world_.firmware().InstallProtocol(&handle_, gEfiSmmBase2ProtocolGuid, &instance_.protocol);
}

void SmmCore::Uninstall() {
  if (!installed()) return;
  world_.firmware().UninstallProtocol(handle_, gEfiSmmBase2ProtocolGuid, &instance_.protocol);
  // Makes installed() false again, so a later Install publishes the protocol on a new handle.
  handle_ = nullptr;
}

const LoadedImage *SmmCore::Caller(const void *return_address) const {
  return world_.loader().ImageContaining(return_address);
}

std::string SmmCore::OwnerOf(const void *return_address) const {
  const LoadedImage *image = Caller(return_address);
  return image == nullptr ? std::string("firmware") : image->name();
}

bool SmmCore::CheckInSmm(const char *service, const void *return_address) {
  const LoadedImage *image = Caller(return_address);
  // A caller outside every loaded image is taken as the firmware itself and may use the service.
  if (image == nullptr || image->in_smm()) return true;
  world_.GuestError(service, "called by " + image->name() + ", which does not run in SMM");
  return false;
}

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const void *return_address) {
  if (!CheckInSmm("SmmAllocatePool", return_address)) return EFI_UNSUPPORTED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // SMRAM pool is code or data of the SMM runtime, nothing else.
  if (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  std::string owner = OwnerOf(return_address);
  // Consulted after the argument checks, so an invalid request does not reach the fault point.
  if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kSmramAllocatePool, owner,
                                                         [&] { return std::to_string(size) + " bytes"; }))
    return failed;
  return smram_.Allocate(type, size, buffer, owner);
}

EFI_STATUS SmmCore::FreePool(void *buffer, const void *return_address) {
  if (!CheckInSmm("SmmFreePool", return_address)) return EFI_UNSUPPORTED;
  std::string error;
  EFI_STATUS status = smram_.Free(buffer, &error);
  if (!error.empty()) world_.GuestError("SmmFreePool", error);
  return status;
}

EFI_STATUS SmmCore::RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, void **registration,
                                   const void *return_address) {
  if (!CheckInSmm("SmmRegisterProtocolNotify", return_address)) return EFI_UNSUPPORTED;
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    // Unhooks an earlier registration.
    auto id = reinterpret_cast<uint64_t>(*registration);
    // Here *registration is an input. Both the id and the GUID must match, so an id used with
    // another protocol finds nothing.
    auto it = std::find_if(notifications_.begin(), notifications_.end(),
                           [&](const SmmNotification &n) { return n.id == id && n.guid == *protocol; });
    if (it == notifications_.end()) return EFI_NOT_FOUND;
    notifications_.erase(it);
    return EFI_SUCCESS;
  }
  std::string owner = OwnerOf(return_address);
  if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kSmmRegisterProtocolNotify, owner,
                                                         [&] { return GuidName(*protocol); }))
    return failed;
  // Ids count up from 1 and are not reused after an unhook, so a zero registration value matches
  // no entry.
  SmmNotification notification{next_notification_++, *protocol, function, owner};
  notifications_.push_back(notification);
  *registration = reinterpret_cast<void *>(notification.id);
  return EFI_SUCCESS;
}

void SmmCore::InstallSmmProtocol(const EFI_GUID &guid, void *interface) {
  auto handle = reinterpret_cast<EFI_HANDLE>(kSmmHandleBase + 0x100 * next_smm_handle_++);
  smm_protocols_.push_back(SmmProtocol{guid, interface, handle});
  // A notification may unhook itself or others while it runs: call those registered now, if still there.
  std::vector<SmmNotification> due;
  // Copies are taken because a callback may change notifications_, which would invalidate
  // references into it. One registered during the run waits for the next install.
  for (const SmmNotification &n : notifications_)
    if (n.guid == guid) due.push_back(n);
  for (const SmmNotification &n : due) {
    bool still = std::any_of(notifications_.begin(), notifications_.end(),
                             [&](const SmmNotification &m) { return m.id == n.id; });
    if (!still) continue;
    const LoadedImage *image = world_.loader().ImageContaining(reinterpret_cast<const void *>(n.function));
    // The function pointer outlives the image it points into, so it is checked before the call;
    // the remaining notifications still run.
    if (image != nullptr && image->unloaded()) {
      world_.GuestError("SMM", "a notification of " + GuidName(guid) + " calls into " + image->name() +
                                   ", which was unloaded");
      continue;
    }
    RunInSmm([&] { n.function(&guid, interface, handle); });
  }
}

namespace {

struct SmmCall {
  const std::function<void()> *code;
  ucontext_t caller;
};

void RunSmmCall(unsigned high, unsigned low) {
  // makecontext passes int arguments, so the pointer arrives in two halves: 0x7FFE and 0x12345678
  // make 0x7FFE12345678.
  auto *call = reinterpret_cast<SmmCall *>((static_cast<uintptr_t>(high) << 32) | low);
  (*call->code)();
}

void EFIAPI LockOnDxeSmmReadyToLock(EFI_EVENT, VOID *context) {
  static_cast<SmmCore *>(context)->SignalSmmReadyToLock();
}

}  // namespace

void SmmCore::RunInSmm(const std::function<void()> &code) {
  // A nested call stays on the current stack, since starting again from its top would overwrite
  // the frames in use.
  if (on_smram_stack_) {
    code();
    return;
  }
  // Lives on the caller's stack, which is fine because swapcontext returns here only after the
  // code has finished.
  SmmCall call{&code, {}};
  ucontext_t smm{};
  // makecontext needs a context that getcontext has filled in.
  getcontext(&smm);
  // Locals of the code now lie in the range Smram::Overlaps covers.
  smm.uc_stack.ss_sp = smram_.stack_base();
  smm.uc_stack.ss_size = Smram::kStackSize;
  // When RunSmmCall returns, control goes to the context that swapcontext saves in call.caller;
  // with no link the thread would end.
  smm.uc_link = &call.caller;
  auto address = reinterpret_cast<uintptr_t>(&call);
  makecontext(&smm, reinterpret_cast<void (*)()>(RunSmmCall), 2, static_cast<unsigned>(address >> 32),
              static_cast<unsigned>(address));
  on_smram_stack_ = true;
  swapcontext(&call.caller, &smm);
  on_smram_stack_ = false;
}

void SmmCore::RegisterLockHandler() {
  if (lock_handler_registered()) return;
  Firmware &fw = world_.firmware();
  fw.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LockOnDxeSmmReadyToLock, this, &lock_event_);
  fw.RegisterProtocolNotify(gEfiDxeSmmReadyToLockProtocolGuid, lock_event_, &lock_registration_);
}

void SmmCore::SignalDxeSmmReadyToLock() {
  if (dxe_ready_to_lock()) return;
  // Registered now unless the board registered it first: it runs after every notification there is.
  RegisterLockHandler();
  // Set before the install, so a notification that signals again finds the sequence already
  // started and returns.
  dxe_ready_to_lock_handle_ = world_.firmware().NewHandle("DXE SMM ready-to-lock");
  world_.firmware().InstallProtocol(&dxe_ready_to_lock_handle_, gEfiDxeSmmReadyToLockProtocolGuid,
                                    &ready_to_lock_marker_);
}

void SmmCore::SignalSmmReadyToLock() {
  if (smm_locked_) return;
  // Set before the install, so the notifications already see SMM locked, and a second signal from
  // one of them does nothing.
  smm_locked_ = true;
  InstallSmmProtocol(gEfiSmmReadyToLockProtocolGuid, &ready_to_lock_marker_);
}

void SmmCore::ReadyToLock() {
  SignalDxeSmmReadyToLock();
  SignalSmmReadyToLock();  // already done by the firmware's handler, unless a test unhooked it
}

}  // namespace sim

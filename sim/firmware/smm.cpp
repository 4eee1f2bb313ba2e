/*
 * Simulates the SMM side of the firmware: the system table and its services, SMM protocols and
 * their notifications, SMI dispatch, and the closing and locking of SMRAM. The EFIAPI functions
 * placed in the tables find the core and forward to its methods, the SMST ones with the return
 * address that tells which image called. Install publishes the DXE-side protocols and closes
 * SMRAM; the ready-to-lock sequence later locks it and tells the SMM drivers through an SMM
 * protocol. One core at a time is reachable through g_smm.
 */
#include "sim/firmware/smm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"
#include "sim/hex.h"

namespace sim {

namespace {

constexpr uint64_t kSmstSignature = 0x54534D53;  // "SMST"
constexpr uint32_t kSmstRevision = (1u << 16) | 10u;
// Handles are made-up numbers counted up from these bases, 0x100 apart for SMM protocols and 0x10
// apart for SMI handlers. This code compares them but does not dereference them.
constexpr uint64_t kSmmHandleBase = 0x7C000000;
constexpr uint64_t kDispatchHandleBase = 0x7D000000;

// Has to be a macro: inside a helper function the builtin could yield an address in the entry
// point instead of one in the image that called it.
#define CALLER() __builtin_return_address(0)

// Set by the constructor and cleared by the destructor. The SMST services receive no This pointer,
// so this is how they reach the core.
SmmCore *g_smm = nullptr;


// The layout Self() lays over a This pointer. The protocol must stay first, so that its address is
// also that of the whole, and the object behind SmmCore's instance_ must match.
struct Base2Instance {
  EFI_SMM_BASE2_PROTOCOL protocol;
  SmmCore *self;
};

// The same arrangement for the access protocol, read back in GetCapabilities.
struct Access2Instance {
  EFI_SMM_ACCESS2_PROTOCOL protocol;
  SmmCore *self;
};

// A null This falls back to the current core, which aborts the simulator if there is none.
SmmCore &Self(CONST EFI_SMM_BASE2_PROTOCOL *This) {
  return This != nullptr ? *reinterpret_cast<const Base2Instance *>(This)->self : SmmCore::Current();
}

// The two protocols are DXE protocols: their members lie outside SMRAM.
EFI_STATUS EFIAPI InSmm(CONST EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  World::Current().firmware().Enter("InSmm", CALLER());
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  // The fault comes before the write, so a failed call leaves the caller's flag as it was.
  if (EFI_STATUS failed = World::Current().firmware().Inject(FaultSite::kInSmm, CALLER(), [] { return std::string(); }))
    return failed;
  *InSmram = Self(This).in_smm() ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSmstLocation(CONST EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  World::Current().firmware().Enter("GetSmstLocation", CALLER());
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  // An injected fault takes precedence over the in-SMM test below, so it shows even to a caller
  // outside SMM. On either failure the caller's pointer is not written.
  if (EFI_STATUS failed =
          World::Current().firmware().Inject(FaultSite::kGetSmstLocation, CALLER(), [] { return std::string(); }))
    return failed;
  SmmCore &smm = Self(This);
  // Only code running inside SMM may have the table.
  if (!smm.in_smm()) return EFI_UNSUPPORTED;
  *Smst = smm.smst();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR *SmramMap) {
  World::Current().firmware().Enter("GetCapabilities", CALLER());
  SmmCore &smm = This != nullptr ? *reinterpret_cast<const Access2Instance *>(This)->self : SmmCore::Current();
  return smm.GetCapabilities(SmramMapSize, SmramMap);
}

// From here on come the SMST services. Each takes CALLER() itself, as the function the image calls
// directly, so that the core can attribute the call to that image.
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return SmmCore::Current().AllocatePool(PoolType, Size, Buffer, CALLER());
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) { return SmmCore::Current().FreePool(Buffer, CALLER()); }

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return SmmCore::Current().SmmInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface, CALLER());
}

// Registration is ignored; the lookup goes by GUID alone.
EFI_STATUS EFIAPI SmmLocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return SmmCore::Current().SmmLocateProtocol(Protocol, Interface, CALLER());
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration) {
  return SmmCore::Current().RegisterNotify(Protocol, Function, Registration, CALLER());
}

EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                            UINTN *CommBufferSize) {
  return SmmCore::Current().SmiManage(HandlerType, Context, CommBuffer, CommBufferSize, CALLER());
}

EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                     EFI_HANDLE *DispatchHandle) {
  return SmmCore::Current().SmiHandlerRegister(Handler, HandlerType, DispatchHandle, CALLER());
}

EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  return SmmCore::Current().SmiHandlerUnRegister(DispatchHandle, CALLER());
}

}  // namespace

// ---- SMM core --------------------------------------------------------------------------------

SmmCore &SmmCore::Current() {
  if (g_smm == nullptr) {
    std::fprintf(stderr, "sim: an SMM service was called with no SMM in the world\n");
    std::abort();
  }
  return *g_smm;
}

// Fills the tables and makes this the current core, but publishes nothing: the DXE protocols
// appear only with Install().
SmmCore::SmmCore(World &world, uint64_t smram_size) : world_(world), smram_(smram_size) {
  g_smm = this;
  world_.firmware().AttachSmm(this);
  instance_.protocol.InSmm = InSmm;
  instance_.protocol.GetSmstLocation = GetSmstLocation;
  instance_.self = this;
  // The sim:: prefix is needed where a member function has the same name, since the member would
  // hide the free function inside this constructor. The same holds for several table entries
  // below.
  access_.protocol.GetCapabilities = sim::GetCapabilities;
  access_.self = this;
  UpdateAccessState();
  smst_.Hdr.Signature = kSmstSignature;
  smst_.Hdr.Revision = kSmstRevision;
  smst_.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  smst_.SmmAllocatePool = SmmAllocatePool;
  smst_.SmmFreePool = SmmFreePool;
  smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  smst_.SmmInstallProtocolInterface = sim::SmmInstallProtocolInterface;
  smst_.SmmLocateProtocol = sim::SmmLocateProtocol;
  smst_.SmiManage = sim::SmiManage;
  smst_.SmiHandlerRegister = sim::SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = sim::SmiHandlerUnRegister;
  smst_.NumberOfCpus = 1;
}

SmmCore::~SmmCore() {
  // If another core has been constructed since, g_smm points to that one and is left alone.
  if (g_smm == this) g_smm = nullptr;
  world_.firmware().AttachSmm(nullptr);
}

// Guests read these two as plain fields of the protocol, so this has to run after each change of
// smram_closed_ or smm_locked_, or they would see the old state.
void SmmCore::UpdateAccessState() {
  access_.protocol.OpenState = smram_closed_ ? FALSE : TRUE;
  access_.protocol.LockState = smm_locked_ ? TRUE : FALSE;
}

// With access2 false only the base protocol is published, which gives a platform without the SMRAM
// access protocol. The choice is kept so that Uninstall removes just what was installed.
void SmmCore::Install(bool access2) {
  if (installed()) return;
  handle_ = world_.firmware().NewHandle("SMM");
  world_.firmware().InstallProtocol(&handle_, gEfiSmmBase2ProtocolGuid, &instance_.protocol);
  access2_installed_ = access2;
  if (access2) world_.firmware().InstallProtocol(&handle_, gEfiSmmAccess2ProtocolGuid, &access_.protocol);
  // The SMM IPL closes SMRAM once it has loaded the SMM core, before any driver is dispatched.
  smram_closed_ = true;
  UpdateAccessState();
}

// Withdraws the DXE protocols only. SMRAM stays closed or locked as it was, and the SMM protocols,
// notifications and SMI handlers remain.
void SmmCore::Uninstall() {
  if (!installed()) return;
  if (access2_installed_) world_.firmware().UninstallProtocol(handle_, gEfiSmmAccess2ProtocolGuid, &access_.protocol);
  world_.firmware().UninstallProtocol(handle_, gEfiSmmBase2ProtocolGuid, &instance_.protocol);
  access2_installed_ = false;
  handle_ = nullptr;
}

// The ranges reported are Smram::ranges(): the pool region with the SMM stack, and the mapping
// of every image loaded into SMM so far (an image loaded later adds its own).
EFI_STATUS SmmCore::GetCapabilities(UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<SmramRange> &ranges = smram_.ranges();
  UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // The size is tested before the map pointer, so the usual first call with size 0 and a null map
  // learns the size needed. With 32-byte descriptors, three ranges need 96 bytes. A null map is an
  // invalid parameter only once the size suffices.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  // Open and closed exclude each other and locked is added to either. All ranges get the same
  // state, and the CPU address of a range equals its physical address.
  uint64_t state = (smram_closed_ ? EFI_SMRAM_CLOSED : EFI_SMRAM_OPEN) | (smm_locked_ ? EFI_SMRAM_LOCKED : 0);
  for (size_t i = 0; i < ranges.size(); ++i)
    map[i] = EFI_SMRAM_DESCRIPTOR{ranges[i].base, ranges[i].base, ranges[i].size, state};
  *size = needed;
  return EFI_SUCCESS;
}

// Null means that the address lies in no loaded image; the checks below take such a caller for the
// simulator itself.
const LoadedImage *SmmCore::Caller(const void *return_address) const {
  return world_.loader().ImageContaining(return_address);
}

// The name under which pool blocks, notifications and handlers are booked and injected faults are
// matched.
std::string SmmCore::OwnerOf(const void *return_address) const {
  const LoadedImage *image = Caller(return_address);
  return image == nullptr ? std::string("firmware") : image->name();
}

// Gate of the SMST services: an image calling from outside SMM is recorded as a guest error, and
// the service then returns EFI_UNSUPPORTED. Simulator code may call from anywhere, for instance to
// set up a test.
bool SmmCore::CheckInSmm(const char *service, const void *return_address) {
  if (in_smm()) return true;
  const LoadedImage *image = Caller(return_address);
  if (image == nullptr) return true;  // the simulator itself
  world_.GuestError(service, "called by " + image->name() + " outside SMM");
  return false;
}

// Looks for two faults of images loaded into SMM: calling a service outside SMRAM from within SMM,
// and running SMRAM code outside SMM after it was closed. It only records them and returns
// nothing, so it does not stop the call itself.
void SmmCore::CheckCaller(const char *service, const void *return_address) {
  // Outside SMM with SMRAM still open neither fault is possible, so the image lookup is spared.
  if (smm_depth_ == 0 && !smram_closed_) return;
  const LoadedImage *image = Caller(return_address);
  if (image == nullptr || !image->in_smm()) return;
  if (in_smm()) {
    // The SMM core's dispatch: an entry point may still use boot services.
    if (image->in_entry()) return;
    callouts_.push_back(SmmCallout{image->name(), service, world_.clock().NowNs()});
    world_.GuestError("SMM", image->name() + " called " + service + ", which lies outside SMRAM");
  } else {
    world_.GuestError("SMM", image->name() + " called " + service +
                                 " from its code in SMRAM, run outside SMM while SMRAM is closed");
  }
}

// Asks whether a function may be called from the present mode. It is refused only when all three
// hold: the processor is outside SMM, SMRAM is closed and the function lies in SMRAM. On false the
// guest error is already recorded and the caller should skip the call.
bool SmmCore::MayRunOutsideSmm(const void *function, const std::string &what) {
  if (in_smm() || !smram_closed_ || !smram_.Contains(function)) return true;
  world_.GuestError("SMM", what + " lies in SMRAM, which code outside SMM cannot run once SMRAM is closed");
  return false;
}

// For callers that do not know whether the world has SMM: without a core there is no SMRAM to
// protect, so the call is allowed.
bool MayCallProtocolMember(World &world, const void *member, const std::string &what) {
  SmmCore *smm = world.Find<SmmCore>();
  return smm == nullptr || smm->MayRunOutsideSmm(member, what);
}

// For the simulator's own use: there is no in-SMM check and no injected fault, and running out of
// SMRAM aborts instead of returning a status. The caller can therefore use the block without a
// null test.
void *SmmCore::AllocateForDriver(const std::string &owner, uint64_t size, uint8_t fill) {
  void *block = nullptr;
  if (smram_.Allocate(EfiRuntimeServicesData, size, &block, owner) != EFI_SUCCESS) {
    std::fprintf(stderr, "sim: no room in SMRAM for %llu bytes of %s\n", static_cast<unsigned long long>(size),
                 owner.c_str());
    std::abort();
  }
  std::memset(block, fill, size);
  return block;
}

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer, const void *return_address) {
  if (!CheckInSmm("SmmAllocatePool", return_address)) return EFI_UNSUPPORTED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // SMRAM pool is code or data of the SMM runtime, nothing else.
  if (type != EfiRuntimeServicesCode && type != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  std::string owner = OwnerOf(return_address);
  // Faults are injected after the parameter checks, so a call that is wrong in itself keeps its
  // own status.
  if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kSmramAllocatePool, owner,
                                                         [&] { return std::to_string(size) + " bytes"; }))
    return failed;
  return smram_.Allocate(type, size, buffer, owner);
}

EFI_STATUS SmmCore::FreePool(void *buffer, const void *return_address) {
  if (!CheckInSmm("SmmFreePool", return_address)) return EFI_UNSUPPORTED;
  // The pool describes a bad free in this text. It is recorded as a guest error, and the image
  // still gets the status.
  std::string error;
  EFI_STATUS status = smram_.Free(buffer, &error);
  if (!error.empty()) world_.GuestError("SmmFreePool", error);
  return status;
}

// One service with two uses: with a function it adds a notification and hands back its id, with a
// null function it removes the one whose id is passed in.
EFI_STATUS SmmCore::RegisterNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function, void **registration,
                                   const void *return_address) {
  if (!CheckInSmm("SmmRegisterProtocolNotify", return_address)) return EFI_UNSUPPORTED;
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    // Unhooks an earlier registration.
    auto id = reinterpret_cast<uint64_t>(*registration);
    // Both the id and the GUID must match, so a valid id given with another protocol's GUID
    // removes nothing.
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
  // The registration value given out is this running number cast to a pointer, not an address. A
  // protocol installed earlier does not trigger the new notification; it runs for later installs.
  SmmNotification notification{next_notification_++, *protocol, function, owner};
  notifications_.push_back(notification);
  *registration = reinterpret_cast<void *>(notification.id);
  return EFI_SUCCESS;
}

// ---- SMI handlers ------------------------------------------------------------------------------

void SmmCore::RegisterSmiHandler(const EFI_GUID &guid, SmiHandler handler) {
  // A handler of the simulator itself, stored as a callable with a null image handler, which is
  // how DispatchSmi tells the two kinds apart. It is bound to a GUID and so is not run for root
  // SMIs.
  auto dispatch = reinterpret_cast<EFI_HANDLE>(kDispatchHandleBase + 0x10 * next_dispatch_++);
  handlers_.push_back(Handler{dispatch, false, guid, nullptr, std::move(handler), "firmware"});
}

EFI_STATUS SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *guid,
                                       EFI_HANDLE *dispatch, const void *return_address) {
  if (!CheckInSmm("SmiHandlerRegister", return_address)) return EFI_UNSUPPORTED;
  if (handler == nullptr || dispatch == nullptr) return EFI_INVALID_PARAMETER;
  *dispatch = reinterpret_cast<EFI_HANDLE>(kDispatchHandleBase + 0x10 * next_dispatch_++);
  // Without a GUID this is a root handler. The empty GUID stored then has no meaning, because
  // DispatchSmi tests the root flag first.
  handlers_.push_back(Handler{*dispatch, guid == nullptr, guid != nullptr ? *guid : EFI_GUID{}, handler, {},
                              OwnerOf(return_address)});
  return EFI_SUCCESS;
}

// May be called from a running handler, even for that handler itself, because DispatchSmi walks a
// copy of the list.
EFI_STATUS SmmCore::SmiHandlerUnRegister(EFI_HANDLE dispatch, const void *return_address) {
  if (!CheckInSmm("SmiHandlerUnRegister", return_address)) return EFI_UNSUPPORTED;
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Handler &h) { return h.dispatch == dispatch; });
  if (it == handlers_.end()) return EFI_INVALID_PARAMETER;
  handlers_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SmiManage(const EFI_GUID *guid, const void *context, void *buffer, UINTN *size,
                              const void *return_address) {
  if (!CheckInSmm("SmiManage", return_address)) return EFI_UNSUPPORTED;
  // The calling image travels with the request, which only the simulator's own handlers get to
  // see.
  return DispatchSmi(guid, context, buffer, size, SmiRequest{true, Caller(return_address)});
}

// A null GUID runs the root handlers, any other the handlers registered for that GUID, in order of
// registration. The handlers' own return values are dropped: EFI_NOT_FOUND means that none was
// there to run.
EFI_STATUS SmmCore::DispatchSmi(const EFI_GUID *guid, const void *context, void *buffer, UINTN *size,
                                const SmiRequest &request) {
  // A handler may unregister itself or others while it runs: those registered now run, if still there.
  std::vector<Handler> due;
  for (const Handler &h : handlers_)
    if (guid == nullptr ? h.root : !h.root && h.guid == *guid) due.push_back(h);
  bool ran = false;
  for (const Handler &h : due) {
    // If handler A unregisters B, B is in the copy but is skipped here. A handler that A registers
    // is not in the copy and waits for the next dispatch.
    bool still = std::any_of(handlers_.begin(), handlers_.end(),
                             [&](const Handler &m) { return m.dispatch == h.dispatch; });
    if (!still) continue;
    ran = true;
    if (h.own) {
      // There is no image behind such a handler, so the unload check and the owner name do not
      // apply.
      EnterSmm([&] { h.own(request, buffer, size); });
      continue;
    }
    const LoadedImage *image = world_.loader().ImageContaining(reinterpret_cast<const void *>(h.image_handler));
    // Jumping into an unloaded image could crash the simulator, so the stale handler is reported
    // and the remaining ones still run.
    if (image != nullptr && image->unloaded()) {
      world_.GuestError("SMM", "an SMI handler calls into " + image->name() + ", which was unloaded");
      continue;
    }
    RunInSmm([&] { h.image_handler(h.dispatch, context, buffer, size); }, h.owner);
  }
  return ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- SMM protocols and notifications ---------------------------------------------------------

void *SmmCore::LocateSmmProtocol(const EFI_GUID &guid) const {
  // The earliest installed match wins if a GUID is present more than once.
  for (const SmmProtocol &p : smm_protocols_)
    if (p.guid == guid) return p.interface;
  return nullptr;
}

EFI_STATUS SmmCore::SmmInstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                                void *interface, const void *return_address) {
  if (!CheckInSmm("SmmInstallProtocolInterface", return_address)) return EFI_UNSUPPORTED;
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // A new handle only: the driver installs its one interface once.
  if (*handle != nullptr) return EFI_INVALID_PARAMETER;
  // Uniqueness of a GUID is enforced for guest installs here; InstallSmmProtocol, which the
  // simulator also calls directly, does not test it.
  if (LocateSmmProtocol(*protocol) != nullptr) return EFI_ALREADY_STARTED;
  if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kSmmInstallProtocol, OwnerOf(return_address),
                                                         [&] { return GuidName(*protocol); }))
    return failed;
  *handle = InstallSmmProtocol(*protocol, interface);
  return EFI_SUCCESS;
}

// When nothing is found the caller's pointer is set to null. When the mode or parameter checks
// fail it is not written.
EFI_STATUS SmmCore::SmmLocateProtocol(const EFI_GUID *protocol, void **interface, const void *return_address) {
  if (!CheckInSmm("SmmLocateProtocol", return_address)) return EFI_UNSUPPORTED;
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = LocateSmmProtocol(*protocol);
  return *interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_HANDLE SmmCore::InstallSmmProtocol(const EFI_GUID &guid, void *interface) {
  auto handle = reinterpret_cast<EFI_HANDLE>(kSmmHandleBase + 0x100 * next_smm_handle_++);
  // Entered before the notifications run, so that a notified function can already locate the
  // protocol. A guest installer gets its handle only after they have all returned.
  smm_protocols_.push_back(SmmProtocol{guid, interface, handle});
  // A notification may unhook itself or others while it runs: call those registered now, if still there.
  std::vector<SmmNotification> due;
  for (const SmmNotification &n : notifications_)
    if (n.guid == guid) due.push_back(n);
  for (const SmmNotification &n : due) {
    // Compared by id and not by function, since one function may be registered several times and
    // only one of those registrations removed.
    bool still = std::any_of(notifications_.begin(), notifications_.end(),
                             [&](const SmmNotification &m) { return m.id == n.id; });
    if (!still) continue;
    const LoadedImage *image = world_.loader().ImageContaining(reinterpret_cast<const void *>(n.function));
    // A driver that was unloaded without unhooking its notification ends up here; the call is
    // reported and left out.
    if (image != nullptr && image->unloaded()) {
      world_.GuestError("SMM", "a notification of " + GuidName(guid) + " calls into " + image->name() +
                                   ", which was unloaded");
      continue;
    }
    RunInSmm([&] { n.function(&guid, interface, handle); }, n.owner);
  }
  return handle;
}

// ---- The lock sequence -------------------------------------------------------------------------

namespace {

// Links the two halves of the sequence: the DXE ready-to-lock protocol signals the event, and this
// handler locks the SMM core passed as its context.
void EFIAPI LockOnDxeSmmReadyToLock(EFI_EVENT, VOID *context) {
  static_cast<SmmCore *>(context)->SignalSmmReadyToLock();
}

}  // namespace

// Takes effect once. A board can call it early to place the lock among the notifications of that
// protocol; otherwise SignalDxeSmmReadyToLock does it at the last moment.
void SmmCore::RegisterLockHandler() {
  if (lock_handler_registered()) return;
  Firmware &fw = world_.firmware();
  // The event has to exist before it can be tied to the protocol in the next call.
  fw.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LockOnDxeSmmReadyToLock, this, &lock_event_);
  fw.RegisterProtocolNotify(gEfiDxeSmmReadyToLockProtocolGuid, lock_event_, &lock_registration_);
}

void SmmCore::SignalDxeSmmReadyToLock() {
  if (dxe_ready_to_lock()) return;
  // Registered now unless the board registered it first: it runs after every notification there is.
  RegisterLockHandler();
  dxe_ready_to_lock_handle_ = world_.firmware().NewHandle("DXE SMM ready-to-lock");
  // The protocol is a bare signal, with the marker serving only as an interface address.
  // Installing it sets off the notifications, and with them the lock handler.
  world_.firmware().InstallProtocol(&dxe_ready_to_lock_handle_, gEfiDxeSmmReadyToLockProtocolGuid,
                                    &ready_to_lock_marker_);
}

void SmmCore::SignalSmmReadyToLock() {
  if (smm_locked_) return;
  // Both flags and the access protocol are updated before the SMM protocol is installed, so its
  // notifications already see SMRAM locked. A nested call made from one of them returns at once.
  // No function here clears the lock again.
  smm_locked_ = true;
  smram_closed_ = true;
  UpdateAccessState();
  InstallSmmProtocol(gEfiSmmReadyToLockProtocolGuid, &ready_to_lock_marker_);
}

// Leaves SMRAM locked in any case: if the DXE half was signalled earlier, the first call does
// nothing and the second still sees to the lock.
void SmmCore::ReadyToLock() {
  SignalDxeSmmReadyToLock();
  SignalSmmReadyToLock();  // already done by the firmware's handler, unless a test unhooked it
}

}  // namespace sim

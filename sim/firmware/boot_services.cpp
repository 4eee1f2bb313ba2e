// The EFIAPI entry points of the boot services and DXE services tables. Each forwards to the
// world's Firmware; the caller's return address tells which image asked (for accounting).
#include <cstring>

#include "sim/firmware/firmware.h"
#include "sim/world.h"

namespace sim {

namespace {

// EFI service signatures carry no context pointer, so each entry point finds its firmware, and
// through it the world, by way of Firmware::Current(). One must therefore be current whenever a
// driver calls through a table.
Firmware &Fw() { return Firmware::Current(); }
World &W() { return Firmware::Current().world(); }

// A macro and not a function, because __builtin_return_address(0) gives the return address of the
// function it is written in. Inside a helper it would point back into the entry point instead of
// the calling image, which is why helpers such as Injected take the caller as an argument.
#define CALLER() __builtin_return_address(0)

template <class Detail>
EFI_STATUS Injected(FaultSite site, const void *caller, Detail &&detail) {
  // The result is tested as a condition by the entry points: EFI_SUCCESS is zero and lets the call
  // go on, while anything else is returned to the driver as is. The detail is a callable, so its
  // text is only built if the fault code invokes it.
  return Fw().Inject(site, caller, std::forward<Detail>(detail));
}

EFI_TPL EFIAPI RaiseTPL(EFI_TPL tpl) {
  Fw().Enter("RaiseTPL", CALLER());
  return Fw().RaiseTpl(tpl);
}
VOID EFIAPI RestoreTPL(EFI_TPL tpl) {
  Fw().Enter("RestoreTPL", CALLER());
  Fw().RestoreTpl(tpl);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  Fw().Enter("AllocatePages", CALLER());
  std::string owner = Fw().CurrentOwner(CALLER());
  // The fault check comes before the allocator is asked, so an injected failure allocates nothing
  // and leaves *memory as the caller set it.
  if (EFI_STATUS failed = Fw().faults().Fail(FaultSite::kAllocatePages, owner,
                                             [&] { return std::to_string(pages) + " pages"; }))
    return failed;
  std::string error;
  EFI_STATUS status = Fw().memory().AllocatePages(type, memory_type, pages, memory, owner, &error);
  // The two results go to different places: the driver gets the status, while a non-empty error
  // text is reported to the world as a guest error. The text is tested on its own, not derived
  // from the status.
  if (!error.empty()) W().GuestError("AllocatePages", error);
  return status;
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Fw().Enter("FreePages", CALLER());
  std::string error;
  EFI_STATUS status = Fw().memory().FreePages(memory, pages, &error);
  if (!error.empty()) W().GuestError("FreePages", error);
  return status;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  Fw().Enter("AllocatePool", CALLER());
  std::string owner = Fw().CurrentOwner(CALLER());
  if (EFI_STATUS failed = Fw().faults().Fail(FaultSite::kAllocatePool, owner,
                                             [&] { return std::to_string(size) + " bytes"; }))
    return failed;
  return Fw().memory().AllocatePool(type, size, buffer, owner);
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  Fw().Enter("FreePool", CALLER());
  std::string error;
  EFI_STATUS status = Fw().memory().FreePool(buffer, &error);
  if (!error.empty()) W().GuestError("FreePool", error);
  return status;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event) {
  Fw().Enter("CreateEvent", CALLER());
  if (EFI_STATUS failed = Injected(FaultSite::kCreateEvent, CALLER(), [] { return std::string(); })) return failed;
  // The owner is worked out from the return address here and handed on, since CreateEvent in
  // Firmware can no longer see which image called.
  return Fw().CreateEvent(type, tpl, notify, context, event, Fw().CurrentOwner(CALLER()));
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  Fw().Enter("SignalEvent", CALLER());
  return Fw().SignalEvent(event);
}
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  Fw().Enter("CloseEvent", CALLER());
  return Fw().CloseEvent(event);
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, CONST EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                           VOID *interface) {
  Fw().Enter("InstallProtocolInterface", CALLER());
  // The null test has to precede the fault check, whose detail callable dereferences the GUID.
  // Only native interfaces are accepted.
  if (protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS failed = Injected(FaultSite::kInstallProtocol, CALLER(), [&] { return GuidName(*protocol); }))
    return failed;
  return Fw().InstallProtocol(handle, *protocol, interface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, CONST EFI_GUID *protocol, VOID *interface) {
  Fw().Enter("UninstallProtocolInterface", CALLER());
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS failed = Injected(FaultSite::kUninstallProtocol, CALLER(), [&] { return GuidName(*protocol); }))
    return failed;
  return Fw().UninstallProtocol(handle, *protocol, interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, CONST EFI_GUID *protocol, VOID **interface) {
  Fw().Enter("HandleProtocol", CALLER());
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // The output is already cleared at this point, so an injected fault, an unknown handle and a
  // missing protocol all leave the caller with a null interface.
  if (EFI_STATUS failed = Injected(FaultSite::kHandleProtocol, CALLER(), [&] { return GuidName(*protocol); }))
    return failed;
  // An unknown handle and a known handle without the protocol give different statuses:
  // EFI_INVALID_PARAMETER here, EFI_UNSUPPORTED after the search below.
  if (!Fw().HandleExists(handle)) return EFI_INVALID_PARAMETER;
  for (const ProtocolEntry &entry : Fw().ProtocolsOn(handle)) {
    if (entry.guid == *protocol) {
      *interface = entry.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegisterProtocolNotify(CONST EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  Fw().Enter("RegisterProtocolNotify", CALLER());
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS failed =
          Injected(FaultSite::kRegisterProtocolNotify, CALLER(), [&] { return GuidName(*protocol); }))
    return failed;
  return Fw().RegisterProtocolNotify(*protocol, event, registration);
}

EFI_STATUS EFIAPI InstallConfigurationTable(CONST EFI_GUID *guid, VOID *table) {
  Fw().Enter("InstallConfigurationTable", CALLER());
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS failed =
          Injected(FaultSite::kInstallConfigurationTable, CALLER(), [&] { return GuidName(*guid); }))
    return failed;
  return Fw().InstallConfigurationTable(*guid, table);
}

EFI_STATUS EFIAPI Stall(UINTN microseconds) {
  Fw().Enter("Stall", CALLER());
  // No real time passes. The start is read before the virtual clock moves and the end after it, so
  // the recorded span covers exactly what the clock did during the advance.
  uint64_t start = W().clock().NowNs();
  W().clock().AdvanceUs(microseconds);
  W().Span("Stall " + std::to_string(microseconds) + " us", "stall", start, W().clock().NowNs());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID *protocol, VOID *registration, VOID **interface) {
  Fw().Enter("LocateProtocol", CALLER());
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the fault check, so lookups that are made to fail or that find nothing are in
  // the count too. Calls rejected for a null argument are not. The registration argument takes no
  // part in the search.
  Fw().CountLocate(*protocol);
  if (EFI_STATUS failed = Injected(FaultSite::kLocateProtocol, CALLER(), [&] { return GuidName(*protocol); })) {
    *interface = nullptr;
    return failed;
  }
  // A protocol installed with a null interface is found, and its interface is null.
  const ProtocolEntry *entry = Fw().LocateEntry(*protocol);
  *interface = entry == nullptr ? nullptr : entry->interface;
  return entry == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The GUID and interface pairs of a multiple install or uninstall, up to the null GUID.
std::vector<ProtocolEntry> ReadPairs(__builtin_ms_va_list &args) {
  // The list is taken by reference because each read moves its cursor. Braced initialisation
  // evaluates left to right, which keeps the GUID ahead of its interface. For the arguments &A, a,
  // &B, b, nullptr the result is the two pairs A/a and B/b; the closing null has no interface
  // after it, and a null in first place gives an empty list.
  std::vector<ProtocolEntry> pairs;
  while (auto *guid = __builtin_va_arg(args, const EFI_GUID *))
    pairs.push_back(ProtocolEntry{*guid, __builtin_va_arg(args, void *)});
  return pairs;
}

std::string GuidNames(const std::vector<ProtocolEntry> &pairs) {
  std::string names;
  // The separator goes in front of every name but the first, so two pairs read "A, B" and an empty
  // list gives an empty string.
  for (const ProtocolEntry &pair : pairs) names += (names.empty() ? "" : ", ") + GuidName(pair.guid);
  return names;
}

// All or nothing: either every pair is installed or none is, and a handle created for the call
// goes away again. Notifications run once the whole set is in place.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  Fw().Enter("InstallMultipleProtocolInterfaces", CALLER());
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // EFIAPI functions use the Microsoft calling convention, so their variable arguments need the
  // matching ms_va_list builtins; the platform's ordinary va_list would look for them in the wrong
  // places.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  std::vector<ProtocolEntry> pairs = ReadPairs(args);
  __builtin_ms_va_end(args);
  // One fault check covers the whole set and names all its GUIDs. It runs before the first
  // install, so a failure here has nothing to undo.
  if (EFI_STATUS failed = Injected(FaultSite::kInstallProtocol, CALLER(), [&] { return GuidNames(pairs); }))
    return failed;

  // Event notifications run only at a level above the current one, so those at TPL_NOTIFY or below
  // stay pending until RestoreTpl. No such callback can see a half-installed set.
  EFI_TPL old = Fw().RaiseTpl(TPL_NOTIFY);
  // Kept because InstallProtocol works through the caller's pointer: when *handle is null, the
  // first pair fills it in and the later pairs join the same handle. A failed call must give the
  // caller the old value back.
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (const ProtocolEntry &pair : pairs) {
    status = Fw().InstallProtocol(handle, pair.guid, pair.interface);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undoes in reverse order and only what succeeded. If the third of three pairs fails,
    // installed is 2, so pairs[1] and then pairs[0] are removed and the failed pair is left alone.
    // This has to finish before *handle is reset, since the removals need the handle the pairs
    // were installed on.
    for (size_t i = installed; i > 0; --i) Fw().UninstallProtocol(*handle, pairs[i - 1].guid, pairs[i - 1].interface);
    *handle = original;
  }
  Fw().RestoreTpl(old);
  // An empty list never enters the loop and so returns EFI_SUCCESS with the handle unchanged.
  return status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  Fw().Enter("UninstallMultipleProtocolInterfaces", CALLER());
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  std::vector<ProtocolEntry> pairs = ReadPairs(args);
  __builtin_ms_va_end(args);
  if (EFI_STATUS failed = Injected(FaultSite::kUninstallProtocol, CALLER(), [&] { return GuidNames(pairs); }))
    return failed;

  // Counts the pairs taken off before the first failure, so the ones to put back are pairs[0] up
  // to pairs[removed - 1]; the pair that failed is at pairs[removed].
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolEntry &pair : pairs) {
    status = Fw().UninstallProtocol(handle, pair.guid, pair.interface);
    if (EFI_ERROR(status)) break;
    ++removed;
  }
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  // Put back what was removed, on the same handle, so the call changes nothing.
  EFI_TPL old = Fw().RaiseTpl(TPL_NOTIFY);
  for (size_t i = 0; i < removed; ++i) {
    EFI_HANDLE h = Fw().HandleExists(handle) ? handle : nullptr;
    Fw().InstallProtocol(&h, pairs[i].guid, pairs[i].interface);
    handle = h;
  }
  Fw().RestoreTpl(old);
  // The caller gets this one status for any pair that could not be removed; the failing pair's own
  // status is not passed on.
  return EFI_INVALID_PARAMETER;
}

VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
  Fw().Enter("CopyMem", CALLER());
  // memmove and not memcpy, because the UEFI service allows the two buffers to overlap.
  std::memmove(destination, source, length);
}
VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
  Fw().Enter("SetMem", CALLER());
  // The service takes size before value, the reverse of memset, so the last two arguments change
  // places here.
  std::memset(buffer, value, size);
}

// The boot services table's members in their order, 1-based as the table's slots after its header.
const char *const kBootServiceNames[] = {
    "", "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
    "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol", "Reserved", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage",
    "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController",
    "DisconnectController", "OpenProtocol", "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle",
    "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx"};
// The highest valid index, not the length of the name array: the empty name at index 0 makes that
// 45 entries, so that index 1 is RaiseTPL and index 44 is CreateEventEx.
constexpr int kBootServiceSlots = 44;

// Gives a stub something to return whatever its slot's type is. Void services such as CopyMem
// return nothing; the rest get EFI_UNSUPPORTED converted to their result type. RaiseTPL returns a
// level and not a status, so after boot services end its caller receives that code as the old
// level.
template <class R>
R Unsupported() {
  if constexpr (std::is_same_v<R, void>) {
    return;
  } else {
    return R(EFI_UNSUPPORTED);
  }
}

// Services a DXE driver of this platform does not call: a call is a guest error.
template <int Index, class R, class... Args>
R EFIAPI NotProvided(Args...) {
  // Index is a template parameter because an EFI call has no room for an extra argument: each
  // instantiation is a separate function that knows its own slot name.
  Fw().Enter(kBootServiceNames[Index], CALLER());
  W().GuestError("boot services", std::string(kBootServiceNames[Index]) + " (member #" + std::to_string(Index) +
                                      " of the boot services table) is not provided");
  return Unsupported<R>();
}

// Only Index is written at the call; the result and parameter types are deduced from the slot, so
// the stub has exactly the signature callers use. Nothing ties the number to the member, though: a
// wrong Index still compiles and reports another service's name.
template <int Index, class R, class... Args>
void Stub(R(EFIAPI *&slot)(Args...)) {
  slot = &NotProvided<Index, R, Args...>;
}

// What every slot holds once boot services have ended: a call records the caller and the slot.
template <int Index, class R, class... Args>
R EFIAPI Ended(Args...) {
  // Unlike NotProvided, the message names the owner of the calling code, since after the handover
  // the question is which image still uses the table.
  Fw().Enter(kBootServiceNames[Index], CALLER());
  W().GuestError("boot services", Fw().CurrentOwner(CALLER()) + " called " + kBootServiceNames[Index] +
                                      " after ExitBootServices");
  return Unsupported<R>();
}
// The variadic members need their own function, as a parameter list ending in an ellipsis does not
// match the pattern Ended is deduced from. The variable arguments are never read.
template <int Index>
EFI_STATUS EFIAPI EndedVariadic(VOID *, ...) {
  Fw().Enter(kBootServiceNames[Index], CALLER());
  W().GuestError("boot services", Fw().CurrentOwner(CALLER()) + " called " + kBootServiceNames[Index] +
                                      " after ExitBootServices");
  return EFI_UNSUPPORTED;
}
// The slot's type picks among the three End overloads: this one for ordinary functions, the next
// for the variadic members and the last for a plain pointer. EndBootServices can thus treat all
// slots alike.
template <int Index, class R, class... Args>
void End(R(EFIAPI *&slot)(Args...)) {
  slot = &Ended<Index, R, Args...>;
}
// The two variadic members differ in their first parameter, EFI_HANDLE * for the install and
// EFI_HANDLE for the uninstall. H stands for either, and the cast fits the one shared function to
// the slot.
template <int Index, class H>
void End(EFI_STATUS(EFIAPI *&slot)(H, ...)) {
  slot = reinterpret_cast<EFI_STATUS(EFIAPI *)(H, ...)>(&EndedVariadic<Index>);
}
// For the Reserved member, which is a data pointer and has no signature to deduce, so a function
// without parameters is stored in it.
template <int Index>
void End(VOID *&slot) {
  slot = reinterpret_cast<VOID *>(&Ended<Index, EFI_STATUS>);
}

// An OS loader's call: the firmware ends boot services for it.
EFI_STATUS EFIAPI ExitBootServicesMember(EFI_HANDLE, UINTN) {
  // The image handle and map key are not examined, and the call reports success each time. Once
  // EndBootServices has replaced this slot, a further call lands in Ended<27> and is a guest
  // error.
  Fw().Enter("ExitBootServices", CALLER());
  Fw().ExitBootServices();
  return EFI_SUCCESS;
}

// The runtime services table: a header and 14 members, none of which this platform's drivers call.
struct RuntimeServices {
  EFI_TABLE_HEADER Hdr;
  // Untyped slots are enough because all of them get the same kind of stub. Their order must match
  // kRuntimeServiceNames, which is indexed from 0, unlike the boot service names.
  VOID *Slot[14];
};
const char *const kRuntimeServiceNames[] = {
    "GetTime",     "SetTime",      "GetWakeupTime", "SetWakeupTime",         "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount",
    "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
// Declared without parameters although the real services have some: under the Microsoft x64
// convention the caller cleans up its arguments, so a callee may ignore them.
template <int Index>
EFI_STATUS EFIAPI RuntimeNotProvided() {
  Fw().Enter(kRuntimeServiceNames[Index], CALLER());
  W().GuestError("runtime services", std::string(kRuntimeServiceNames[Index]) + " is not provided");
  return EFI_UNSUPPORTED;
}
// The index must be a compile-time constant, so a run-time loop cannot do this. The fold expands
// to one assignment per index, from Slot[0] with RuntimeNotProvided<0> to Slot[13] with
// RuntimeNotProvided<13>.
template <int... I>
void FillRuntime(RuntimeServices &rt, std::integer_sequence<int, I...>) {
  ((rt.Slot[I] = reinterpret_cast<VOID *>(&RuntimeNotProvided<I>)), ...);
}

// DXE services the driver does not call.
template <int Index>
EFI_STATUS EFIAPI DxeNotProvided() {
  Fw().Enter("DXE services", CALLER());
  W().GuestError("DXE services", "member #" + std::to_string(Index) + " of the DXE services table is not provided");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  Fw().Enter("SetMemorySpaceAttributes", CALLER());
  if (EFI_STATUS failed = Injected(FaultSite::kSetMemorySpaceAttributes, CALLER(), [] { return std::string(); }))
    return failed;
  // The request is only recorded here; no attribute is applied to memory. A call failed by
  // injection returns earlier and leaves no record.
  Fw().memory_space_attribute_calls().push_back(MemorySpaceAttributesCall{base, length, attributes});
  return EFI_SUCCESS;
}

}  // namespace

void InitBootServices(EFI_BOOT_SERVICES &bs) {
  // Clearing comes first, as it would wipe anything set before it. The assignments below then fill
  // every service slot but Reserved, which stays null until EndBootServices gives it a function.
  std::memset(&bs, 0, sizeof bs);
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_30_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTPL;
  bs.RestoreTPL = RestoreTPL;
  bs.AllocatePages = AllocatePages;
  bs.FreePages = FreePages;
  // The number given to Stub is the member's position in the table, counted from 1 after the
  // header, and selects its entry in kBootServiceNames. GetMemoryMap is the fifth member, hence 5.
  Stub<5>(bs.GetMemoryMap);
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.CreateEvent = CreateEvent;
  Stub<9>(bs.SetTimer);
  Stub<10>(bs.WaitForEvent);
  bs.SignalEvent = SignalEvent;
  bs.CloseEvent = CloseEvent;
  Stub<13>(bs.CheckEvent);
  bs.InstallProtocolInterface = InstallProtocolInterface;
  Stub<15>(bs.ReinstallProtocolInterface);
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.RegisterProtocolNotify = RegisterProtocolNotify;
  Stub<20>(bs.LocateHandle);
  Stub<21>(bs.LocateDevicePath);
  bs.InstallConfigurationTable = InstallConfigurationTable;
  Stub<23>(bs.LoadImage);
  Stub<24>(bs.StartImage);
  Stub<25>(bs.Exit);
  Stub<26>(bs.UnloadImage);
  bs.ExitBootServices = ExitBootServicesMember;
  Stub<28>(bs.GetNextMonotonicCount);
  bs.Stall = Stall;
  Stub<30>(bs.SetWatchdogTimer);
  Stub<31>(bs.ConnectController);
  Stub<32>(bs.DisconnectController);
  Stub<33>(bs.OpenProtocol);
  Stub<34>(bs.CloseProtocol);
  Stub<35>(bs.OpenProtocolInformation);
  Stub<36>(bs.ProtocolsPerHandle);
  Stub<37>(bs.LocateHandleBuffer);
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  Stub<41>(bs.CalculateCrc32);
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  Stub<44>(bs.CreateEventEx);
}

void InitDxeServices(EFI_DXE_SERVICES &ds) {
  std::memset(&ds, 0, sizeof ds);
  ds.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  ds.Hdr.Revision = EFI_2_30_SYSTEM_TABLE_REVISION;
  ds.Hdr.HeaderSize = sizeof(EFI_DXE_SERVICES);
  ds.SetMemorySpaceAttributes = SetMemorySpaceAttributes;
  EFI_DXE_SERVICE *others[] = {&ds.AddMemorySpace, &ds.AllocateMemorySpace, &ds.FreeMemorySpace,
                               &ds.RemoveMemorySpace, &ds.GetMemorySpaceDescriptor};
  for (EFI_DXE_SERVICE *slot : others) *slot = reinterpret_cast<EFI_DXE_SERVICE>(&DxeNotProvided<0>);
  EFI_DXE_SERVICE *rest[] = {&ds.GetMemorySpaceMap, &ds.AddIoSpace, &ds.AllocateIoSpace, &ds.FreeIoSpace,
                             &ds.RemoveIoSpace, &ds.GetIoSpaceDescriptor, &ds.GetIoSpaceMap, &ds.Dispatch,
                             &ds.Schedule, &ds.Trust, &ds.ProcessFirmwareVolume, &ds.SetMemorySpaceCapabilities};
  for (EFI_DXE_SERVICE *slot : rest) *slot = reinterpret_cast<EFI_DXE_SERVICE>(&DxeNotProvided<1>);
}

// The table must point to writable storage of at least RuntimeServicesSize() bytes, aligned for
// the structure, since the whole of it is cleared and filled in place.
void InitRuntimeServices(void *table) {
  auto &rt = *static_cast<RuntimeServices *>(table);
  std::memset(&rt, 0, sizeof rt);
  // The constant reads backwards because the low byte is stored first on this little-endian
  // platform: 0x52 is 'R', 0x55 is 'U', and so on up to 0x56, 'V'.
  rt.Hdr.Signature = 0x56524553544E5552ULL;  // "RUNTSERV"
  rt.Hdr.Revision = EFI_2_30_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof rt;
  FillRuntime(rt, std::make_integer_sequence<int, 14>());
}

// RuntimeServices is local to this source file, so code that provides the storage for
// InitRuntimeServices learns its size from here.
size_t RuntimeServicesSize() { return sizeof(RuntimeServices); }

// Overwrites the slots in place and leaves the header alone, so an image that kept a pointer to
// the table reaches the Ended functions on its next call through it. A function pointer copied out
// of the table earlier is not affected.
void EndBootServices(EFI_BOOT_SERVICES &bs) {
  End<1>(bs.RaiseTPL);
  End<2>(bs.RestoreTPL);
  End<3>(bs.AllocatePages);
  End<4>(bs.FreePages);
  End<5>(bs.GetMemoryMap);
  End<6>(bs.AllocatePool);
  End<7>(bs.FreePool);
  End<8>(bs.CreateEvent);
  End<9>(bs.SetTimer);
  End<10>(bs.WaitForEvent);
  End<11>(bs.SignalEvent);
  End<12>(bs.CloseEvent);
  End<13>(bs.CheckEvent);
  End<14>(bs.InstallProtocolInterface);
  End<15>(bs.ReinstallProtocolInterface);
  End<16>(bs.UninstallProtocolInterface);
  End<17>(bs.HandleProtocol);
  End<18>(bs.Reserved);
  End<19>(bs.RegisterProtocolNotify);
  End<20>(bs.LocateHandle);
  End<21>(bs.LocateDevicePath);
  End<22>(bs.InstallConfigurationTable);
  End<23>(bs.LoadImage);
  End<24>(bs.StartImage);
  End<25>(bs.Exit);
  End<26>(bs.UnloadImage);
  End<27>(bs.ExitBootServices);
  End<28>(bs.GetNextMonotonicCount);
  End<29>(bs.Stall);
  End<30>(bs.SetWatchdogTimer);
  End<31>(bs.ConnectController);
  End<32>(bs.DisconnectController);
  End<33>(bs.OpenProtocol);
  End<34>(bs.CloseProtocol);
  End<35>(bs.OpenProtocolInformation);
  End<36>(bs.ProtocolsPerHandle);
  End<37>(bs.LocateHandleBuffer);
  End<38>(bs.LocateProtocol);
  End<39>(bs.InstallMultipleProtocolInterfaces);
  End<40>(bs.UninstallMultipleProtocolInterfaces);
  End<41>(bs.CalculateCrc32);
  End<42>(bs.CopyMem);
  End<43>(bs.SetMem);
  End<44>(bs.CreateEventEx);
  // Stops the build when kBootServiceSlots changes, as a reminder that the list above is written
  // by hand and needs one End line per slot.
  static_assert(kBootServiceSlots == 44);
}

}  // namespace sim

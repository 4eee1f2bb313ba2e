#include "sim/firmware/firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"
#include "sim/firmware/smm.h"
#include "sim/world.h"

// Orders GUIDs by their raw bytes so that they can be map keys. On a little-endian machine this is
// not the order of their printed text.
bool operator<(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) < 0; }
bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace sim {

void InitBootServices(EFI_BOOT_SERVICES &table);
void InitDxeServices(EFI_DXE_SERVICES &table);
void InitRuntimeServices(void *table);
size_t RuntimeServicesSize();
void EndBootServices(EFI_BOOT_SERVICES &table);

std::string GuidToString(const EFI_GUID &g) {
  // The text form takes 36 characters and a terminator, 37 bytes in all, so 40 is enough.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidName(const EFI_GUID &guid) {
  static const struct {
    const EFI_GUID *guid;
    const char *name;
  } kNames[] = {
      {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL"},
      {&gEfiComponentNameProtocolGuid, "EFI_COMPONENT_NAME_PROTOCOL"},
      {&gEfiComponentName2ProtocolGuid, "EFI_COMPONENT_NAME2_PROTOCOL"},
      {&gEfiDriverSupportedEfiVersionProtocolGuid, "EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL"},
      {&gEfiDxeServicesTableGuid, "DXE services table"},
      {&gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL"},
      {&gEfiHiiDatabaseProtocolGuid, "EFI_HII_DATABASE_PROTOCOL"},
      {&gEfiHiiStringProtocolGuid, "EFI_HII_STRING_PROTOCOL"},
      {&gEfiPciIoProtocolGuid, "EFI_PCI_IO_PROTOCOL"},
      {&gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL"},
      {&gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL"},
      {&gEfiSmmAccess2ProtocolGuid, "EFI_SMM_ACCESS2_PROTOCOL"},
      {&gBootScriptSmramStateGuid, "boot script SMRAM state"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "DXE SMM ready-to-lock"},
      {&gEfiSmmReadyToLockProtocolGuid, "SMM ready-to-lock"},
      {&gChipsetServicesProtocolGuid, "chipset services"},
      {&gPointerRegistrationProtocolGuid, "pointer registration"},
      {&gPlatformSettingsProtocolGuid, "platform settings"},
      {&gTscFrequencyTableGuid, "TSC frequency"},
  };
  for (const auto &entry : kNames)
    if (*entry.guid == guid) return entry.name;
  return GuidToString(guid);
}

namespace {
// Set by the newest Firmware. Service calls arrive through plain function pointers that carry no
// object, so this is how they find their world.
Firmware *g_current = nullptr;
// Handles and events are made-up numbers, not addresses of records: the first handle is 0x7A000100
// and the first event 0x7B000100. Code here only looks them up as map keys and must never
// dereference them.
constexpr uint64_t kHandleBase = 0x7A000000;
constexpr uint64_t kEventBase = 0x7B000000;
}  // namespace

Firmware &Firmware::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "sim: a firmware service was called with no world\n");
    std::abort();
  }
  return *g_current;
}

Firmware::Firmware(World &world) : world_(world), memory_(std::make_unique<Memory>()) {
  g_current = this;
  InitBootServices(boot_services_);
  InitDxeServices(dxe_services_);
  if (RuntimeServicesSize() != sizeof runtime_services_) {
    std::fprintf(stderr, "sim: the runtime services table does not fit its storage\n");
    std::abort();
  }
  InitRuntimeServices(runtime_services_);
  system_table_.RuntimeServices = reinterpret_cast<EFI_RUNTIME_SERVICES *>(runtime_services_);
  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.Revision = EFI_2_30_SYSTEM_TABLE_REVISION;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  static CHAR16 kVendor[] = u"Tolvane simulator";
  system_table_.FirmwareVendor = kVendor;
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.BootServices = &boot_services_;
  system_table_.NumberOfTableEntries = 0;
  system_table_.ConfigurationTable = nullptr;
}

Firmware::~Firmware() {
  // Clears the pointer only if it is still this object's, so destroying an older Firmware leaves a
  // newer one current.
  if (g_current == this) g_current = nullptr;
}

std::string Firmware::CurrentOwner(const void *return_address) const {
  // Attribution goes by where the calling code lies: the address must fall inside a loaded image,
  // otherwise the call counts as the firmware's own.
  const LoadedImage *image = world_.loader().ImageContaining(return_address);
  return image == nullptr ? std::string("firmware") : image->name();
}

void Firmware::Enter(const char *service, const void *return_address) {
  if (smm_ != nullptr) smm_->CheckCaller(service, return_address);
}

void Firmware::ExitBootServices() {
  if (boot_services_exited_) return;
  constexpr uint32_t kSignalExitBootServices = 0x00000201;  // EVT_SIGNAL_EXIT_BOOT_SERVICES
  std::vector<EFI_EVENT> due;
  for (const auto &[event, record] : events_)
    if ((record.type & kSignalExitBootServices) == kSignalExitBootServices) due.push_back(event);
  for (EFI_EVENT event : due)
    if (EventExists(event)) SignalEvent(event);
  boot_services_exited_ = true;
  EndBootServices(boot_services_);
  memory_->TakeAwayBootServicesMemory();
}

// ---- Protocol database -------------------------------------------------------------------

EFI_HANDLE Firmware::NewHandle(std::string name) {
  // The counter only grows, so the value of a deleted handle is not given out again and a stale
  // handle stays unknown. The handle goes into both the map and the order list, which must keep
  // the same members.
  auto handle = reinterpret_cast<EFI_HANDLE>(kHandleBase + 0x100 * next_handle_++);
  handles_[handle] = Handle{std::move(name), {}, {}};
  handle_order_.push_back(handle);
  return handle;
}

bool Firmware::HandleExists(EFI_HANDLE handle) const { return handles_.count(handle) != 0; }

std::string Firmware::HandleName(EFI_HANDLE handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? std::string("?") : it->second.name;
}

std::vector<EFI_HANDLE> Firmware::Handles() const { return handle_order_; }

EFI_STATUS Firmware::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && !HandleExists(*handle)) return EFI_INVALID_PARAMETER;
  // One instance of a protocol per handle, whatever the interface, a null one included.
  if (*handle != nullptr && FindEntry(*handle, guid) != nullptr) return EFI_INVALID_PARAMETER;
  if (faults_.InstallRefused(guid)) return EFI_OUT_OF_RESOURCES;
  if (*handle == nullptr) *handle = NewHandle("handle");
  handles_[*handle].protocols.push_back(ProtocolEntry{guid, interface});
  carriers_[guid].insert(*handle);
  // Every registered notification of this protocol is signalled.
  std::vector<EFI_EVENT> to_signal;
  for (const auto &n : notifies_)
    if (n.guid == guid) to_signal.push_back(n.event);
  for (EFI_EVENT event : to_signal) SignalEvent(event);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return EFI_INVALID_PARAMETER;
  auto &protocols = it->second.protocols;
  for (auto p = protocols.begin(); p != protocols.end(); ++p) {
    if (!(p->guid == guid) || p->interface != interface) continue;
    for (const auto &held : it->second.held_open)
      if (held == guid) return EFI_ACCESS_DENIED;
    if (faults_.UninstallRefused(guid)) return EFI_ACCESS_DENIED;
    protocols.erase(p);
    auto carriers = carriers_.find(guid);
    carriers->second.erase(handle);
    if (carriers->second.empty()) carriers_.erase(carriers);
    if (protocols.empty()) {
      handles_.erase(it);
      std::erase(handle_order_, handle);
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// The returned pointer leads into the handle's vector. Installing or uninstalling a protocol on
// that handle can invalidate it, so don't keep it across such a call.
const ProtocolEntry *Firmware::FindEntry(EFI_HANDLE handle, const EFI_GUID &guid) const {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  for (const auto &p : it->second.protocols)
    if (p.guid == guid) return &p;
  return nullptr;
}

void *Firmware::FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const {
  const ProtocolEntry *entry = FindEntry(handle, guid);
  return entry == nullptr ? nullptr : entry->interface;
}

const ProtocolEntry *Firmware::LocateEntry(const EFI_GUID &guid) const {
  if (boot_services_exited_) return nullptr;
  auto carriers = carriers_.find(guid);
  return carriers == carriers_.end() ? nullptr : FindEntry(*carriers->second.begin(), guid);
}

void *Firmware::LocateProtocol(const EFI_GUID &guid) const {
  const ProtocolEntry *entry = LocateEntry(guid);
  return entry == nullptr ? nullptr : entry->interface;
}

std::vector<ProtocolEntry> Firmware::ProtocolsOn(EFI_HANDLE handle) const {
  auto it = handles_.find(handle);
  return it == handles_.end() ? std::vector<ProtocolEntry>{} : it->second.protocols;
}

void Firmware::HoldOpen(EFI_HANDLE handle, const EFI_GUID &guid, bool held) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // Erasing first makes this a flag, not a count: two holds are undone by one release.
  std::erase(it->second.held_open, guid);
  if (held) it->second.held_open.push_back(guid);
}

uint64_t Firmware::LocateProtocolCalls(const EFI_GUID &guid) const {
  // Only CountLocate adds to these numbers; the C++ LocateProtocol above leaves them alone.
  auto it = locate_calls_.find(guid);
  return it == locate_calls_.end() ? 0 : it->second;
}

// The event is signalled for later installs only; instances that already exist do not trigger it.
// The registration value handed back is the event itself.
EFI_STATUS Firmware::RegisterProtocolNotify(const EFI_GUID &guid, EFI_EVENT event, void **registration) {
  if (registration == nullptr || !EventExists(event)) return EFI_INVALID_PARAMETER;
  notifies_.push_back(NotifyRegistration{guid, event});
  *registration = event;
  return EFI_SUCCESS;
}

// ---- Configuration table -----------------------------------------------------------------

EFI_STATUS Firmware::InstallConfigurationTable(const EFI_GUID &guid, void *table) {
  // A null table removes the entry, and a non-null one replaces the pointer in place, so each GUID
  // appears at most once.
  for (auto it = config_table_.begin(); it != config_table_.end(); ++it) {
    if (!(it->VendorGuid == guid)) continue;
    if (table == nullptr)
      config_table_.erase(it);
    else
      it->VendorTable = table;
    system_table_.NumberOfTableEntries = config_table_.size();
    system_table_.ConfigurationTable = config_table_.empty() ? nullptr : config_table_.data();
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  config_table_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  // The vector may have moved its storage while growing, so count and pointer are published again
  // after each change. Otherwise images would read the old array.
  system_table_.NumberOfTableEntries = config_table_.size();
  system_table_.ConfigurationTable = config_table_.data();
  return EFI_SUCCESS;
}

void *Firmware::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : config_table_)
    if (entry.VendorGuid == guid) return entry.VendorTable;
  return nullptr;
}

void Firmware::SetDxeServicesPublished(bool published) {
  // Withdrawing a table that is not published returns EFI_NOT_FOUND, which is ignored here, so
  // repeated calls do no harm.
  InstallConfigurationTable(gEfiDxeServicesTableGuid, published ? &dxe_services_ : nullptr);
}

// ---- Events and TPL ------------------------------------------------------------------------

EFI_TPL Firmware::RaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = tpl_;
  // A raise to a lower level is reported but still carried out, so the guest goes on with the TPL
  // it asked for.
  if (tpl < tpl_) world_.GuestError("RaiseTPL", "raised to " + std::to_string(tpl) + " from the higher " +
                                                    std::to_string(tpl_));
  tpl_ = tpl;
  return old;
}

void Firmware::RestoreTpl(EFI_TPL tpl) {
  if (tpl > tpl_)
    world_.GuestError("RestoreTPL", "restored to " + std::to_string(tpl) + " above the current " + std::to_string(tpl_));
  tpl_ = tpl;
  // Lowering the TPL is what frees queued events, so their callbacks run before this returns.
  DispatchPending();
}

EFI_STATUS Firmware::CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event,
                                 std::string owner) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // Only events with a notify function need a valid TPL: above TPL_APPLICATION (4), because
  // dispatch runs just what is above the current level, and at most TPL_HIGH_LEVEL (31).
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0) {
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  auto handle = reinterpret_cast<EFI_EVENT>(kEventBase + 0x100 * next_event_++);
  events_[handle] = EventRecord{type, tpl, notify, context, std::move(owner), false, 0};
  *event = handle;
  return EFI_SUCCESS;
}

std::vector<EFI_EVENT> Firmware::EventHandles() const {
  std::vector<EFI_EVENT> handles;
  for (const auto &[event, record] : events_) handles.push_back(event);
  return handles;
}

bool Firmware::EventExists(EFI_EVENT event) const { return events_.count(event) != 0; }

const EventRecord *Firmware::FindEvent(EFI_EVENT event) const {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : &it->second;
}

EFI_STATUS Firmware::SignalEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    world_.GuestError("SignalEvent", "event is not open (closed, or never created)");
    return EFI_INVALID_PARAMETER;
  }
  if ((it->second.type & EVT_NOTIFY_SIGNAL) == 0) return EFI_SUCCESS;
  // An event is queued once however often it is signalled before it runs: three signals at a high
  // TPL give one notification.
  if (!it->second.signalled) {
    it->second.signalled = true;
    pending_.push_back(event);
  }
  DispatchPending();
  return EFI_SUCCESS;
}

void Firmware::DispatchPending() {
  // Highest notify TPL first; only those above the current TPL run now.
  for (;;) {
    // Each round searches the queue afresh because a callback may signal or close events. The
    // comparison is strict, so equal levels run in the order signalled: at TPL 4 with 8, 16, 8
    // queued, the 16 runs first, then the earlier 8, then the later one.
    EFI_EVENT next = nullptr;
    EFI_TPL best = tpl_;
    for (EFI_EVENT event : pending_) {
      const EventRecord &record = events_.at(event);
      if (record.notify_tpl > best) {
        best = record.notify_tpl;
        next = event;
      }
    }
    if (next == nullptr) return;
    std::erase(pending_, next);
    EventRecord &record = events_.at(next);
    // Cleared before the callback, so a callback that signals its own event queues it again. That
    // run waits until this one returns, as its level is not above the current TPL.
    record.signalled = false;
    Notify(next, record);
  }
}

void Firmware::Notify(EFI_EVENT event, EventRecord &record) {
  // The DXE core runs a notification outside SMM: one in SMRAM cannot run once SMRAM is closed.
  if (smm_ != nullptr && !smm_->MayRunOutsideSmm(reinterpret_cast<const void *>(record.notify),
                                                 "the notification function of an event of " + record.owner))
    return;
  EFI_TPL old = tpl_;
  tpl_ = record.notify_tpl;
  ++record.notify_count;
  EFI_EVENT_NOTIFY notify = record.notify;
  void *context = record.context;
  notify(event, context);  // may close the event: `record` is not touched after this
  tpl_ = old;
}

EFI_STATUS Firmware::CloseEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    world_.GuestError("CloseEvent", "event is not open (closed twice, or never created)");
    return EFI_INVALID_PARAMETER;
  }
  events_.erase(it);
  // DispatchPending looks up queued events with at(), which throws on an unknown key, so a closed
  // event must leave the queue too. Its registrations go as well, or a later install would signal
  // a dead event.
  std::erase(pending_, event);
  std::erase_if(notifies_, [&](const NotifyRegistration &n) { return n.event == event; });
  return EFI_SUCCESS;
}

}  // namespace sim

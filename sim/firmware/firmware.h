// The firmware side of the world: the system table, boot services, DXE services, protocol
// database, events and TPL, pool and pages, and the configuration table, as UEFI and PI
// define them for what a DXE driver relies on. The EFIAPI entry points that the
// image calls live in boot_services.cpp and forward to this object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/protocols/dxe_services.h"
#include "platform/uefi/system_table.h"
#include "sim/firmware/faults.h"
#include "sim/firmware/memory.h"

// GUIDs as keys and in comparisons of the simulator.
bool operator<(const EFI_GUID &a, const EFI_GUID &b);
bool operator==(const EFI_GUID &a, const EFI_GUID &b);

namespace sim {

class World;
class SmmCore;
std::string GuidToString(const EFI_GUID &guid);
// The name of a GUID the simulator knows ("EFI_PCI_IO_PROTOCOL", "chipset services"), or its text.
std::string GuidName(const EFI_GUID &guid);

struct ProtocolEntry {
  EFI_GUID guid;
  void *interface;
};

struct EventRecord {
  uint32_t type = 0;
  EFI_TPL notify_tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void *context = nullptr;
  std::string owner;      // image that created it
  bool signalled = false;  // queued, waiting for the TPL to drop
  uint64_t notify_count = 0;
};

struct MemorySpaceAttributesCall {
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
};

class Firmware {
 public:
  explicit Firmware(World &world);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
  EFI_BOOT_SERVICES *boot_services() { return &boot_services_; }
  EFI_DXE_SERVICES *dxe_services() { return &dxe_services_; }

  // ---- Protocol database (C++ side; same rules as the boot services, notifications included).
  EFI_HANDLE NewHandle(std::string name);
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  // The interface of `guid` on `handle`; null when it is absent or was installed as null.
  void *FindProtocol(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // The entry itself, so a null interface is told apart from an absent protocol.
  const ProtocolEntry *FindEntry(EFI_HANDLE handle, const EFI_GUID &guid) const;
  // First instance in installation order, as LocateProtocol finds it; null when there is none.
  void *LocateProtocol(const EFI_GUID &guid) const;
  const ProtocolEntry *LocateEntry(const EFI_GUID &guid) const;
  std::vector<ProtocolEntry> ProtocolsOn(EFI_HANDLE handle) const;
  std::vector<EFI_HANDLE> Handles() const;
  std::string HandleName(EFI_HANDLE handle) const;
  bool HandleExists(EFI_HANDLE handle) const;
  // A protocol held open by another agent cannot be uninstalled (EFI_ACCESS_DENIED).
  void HoldOpen(EFI_HANDLE handle, const EFI_GUID &guid, bool held = true);
  // Number of LocateProtocol calls the images made for `guid`.
  uint64_t LocateProtocolCalls(const EFI_GUID &guid) const;

  // ---- Configuration table.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &guid, void *table);
  void *FindConfigurationTable(const EFI_GUID &guid) const;
  const std::vector<EFI_CONFIGURATION_TABLE> &configuration_table() const { return config_table_; }

  // ---- Events and TPL.
  EFI_TPL current_tpl() const { return tpl_; }
  EFI_TPL RaiseTpl(EFI_TPL tpl);
  void RestoreTpl(EFI_TPL tpl);
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event,
                         std::string owner = "firmware");
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  bool EventExists(EFI_EVENT event) const;
  const EventRecord *FindEvent(EFI_EVENT event) const;
  size_t EventCount() const { return events_.size(); }
  std::vector<EFI_EVENT> EventHandles() const;

  // ---- Memory.
  Memory &memory() { return *memory_; }
  std::vector<MemorySpaceAttributesCall> &memory_space_attribute_calls() { return memory_space_calls_; }

  FaultPlan &faults() { return faults_; }
  // Counts the image's call at a fault point: the status to fail it with, or EFI_SUCCESS to go on.
  template <class Detail>
  EFI_STATUS Inject(FaultSite site, const void *return_address, Detail &&detail) {
    return faults_.Fail(site, [&] { return CurrentOwner(return_address); }, std::forward<Detail>(detail));
  }

  // The name of the image whose code is running (the caller of a service), "firmware" when none.
  std::string CurrentOwner(const void *return_address) const;

  // Every service the firmware provides outside SMRAM (boot, runtime and DXE services, every DXE
  // protocol member) passes here before it does anything: the SMM core holds calls out of SMRAM
  // and calls from SMRAM code run outside SMM against the caller.
  void Enter(const char *service, const void *return_address);
  void AttachSmm(SmmCore *smm) { smm_ = smm; }

  // ---- The end of boot services, as an OS loader's ExitBootServices makes it. Every boot
  // services slot is then one that records a guest error naming its caller and the slot, the
  // protocol database is no longer found, and boot services memory is taken away (Memory::TakenAway).
  // Events of EVT_SIGNAL_EXIT_BOOT_SERVICES are notified first. ACPI NVS, reserved and runtime
  // memory stay.
  void ExitBootServices();
  bool boot_services_exited() const { return boot_services_exited_; }

  // Installed so a test or board can add DXE services or remove the configuration entry.
  void SetDxeServicesPublished(bool published);

  // Used by the EFIAPI entry points.
  World &world() { return world_; }
  static Firmware &Current();
  void CountLocate(const EFI_GUID &guid) { ++locate_calls_[guid]; }
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID &guid, EFI_EVENT event, void **registration);

 private:
  struct Handle {
    std::string name;
    std::vector<ProtocolEntry> protocols;
    std::vector<EFI_GUID> held_open;
  };
  struct NotifyRegistration {
    EFI_GUID guid;
    EFI_EVENT event;
  };
  void DispatchPending();
  void Notify(EFI_EVENT event, EventRecord &record);

  World &world_;
  SmmCore *smm_ = nullptr;
  bool boot_services_exited_ = false;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  alignas(8) uint8_t runtime_services_[24 + 14 * 8] = {};
  EFI_DXE_SERVICES dxe_services_{};
  std::unique_ptr<Memory> memory_;
  FaultPlan faults_;

  std::map<EFI_HANDLE, Handle> handles_;
  std::vector<EFI_HANDLE> handle_order_;
  // The handles carrying each protocol, in the order of the handle database (handles are numbered
  // as they are made), so that a lookup by protocol does not walk every handle.
  std::map<EFI_GUID, std::set<EFI_HANDLE>> carriers_;
  uint64_t next_handle_ = 1;
  std::vector<NotifyRegistration> notifies_;
  std::map<EFI_EVENT, EventRecord> events_;
  uint64_t next_event_ = 1;
  std::vector<EFI_EVENT> pending_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::vector<EFI_CONFIGURATION_TABLE> config_table_;
  std::map<EFI_GUID, uint64_t> locate_calls_;
  std::vector<MemorySpaceAttributesCall> memory_space_calls_;
};

}  // namespace sim

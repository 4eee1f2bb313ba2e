// Faults a test or board asks the firmware for. Every firmware service an image calls passes one
// fault point: the point counts the image's calls from the world's start, and fails the n-th call
// counted from when it was armed (1 is the next call), or every call, with a chosen status. A
// protocol that is absent is simply not installed; one that comes late is installed later by the
// test. Installs and uninstalls can also be refused for one GUID.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/uefi/base_types.h"

namespace sim {

// The services that can be made to fail, each at one point of the simulator.
enum class FaultSite : uint8_t {
  kAllocatePool,               // boot services
  kAllocatePages,              // boot services
  kSmramAllocatePool,          // SMM system table
  kLocateProtocol,             // boot services, every GUID
  kHandleProtocol,             // boot services
  kCreateEvent,                // boot services
  kRegisterProtocolNotify,     // boot services
  kInstallProtocol,            // InstallProtocolInterface and InstallMultipleProtocolInterfaces
  kUninstallProtocol,          // UninstallProtocolInterface and UninstallMultipleProtocolInterfaces
  kInstallConfigurationTable,  // boot services
  kSetMemorySpaceAttributes,   // DXE services
  kSmmRegisterProtocolNotify,  // SMM system table
  kSmmInstallProtocol,         // SMM system table, SmmInstallProtocolInterface
  kInSmm,                      // EFI_SMM_BASE2_PROTOCOL
  kGetSmstLocation,            // EFI_SMM_BASE2_PROTOCOL
  kCommunicate,                // SMM communication: the buffer never reaches the handler
  kLockBoxHandler,             // the lock box handler answers a request with the status, doing nothing
  kPciIoRead,                  // EFI_PCI_IO_PROTOCOL.Pci.Read
  kHiiNewPackageList,          // HII database
  kHiiSetString,               // HII string
  kHiiGetLanguages,            // HII string
  kPcdSet,                     // PCD protocol, every SetXX
  kCount,
};

struct FaultSiteInfo {
  FaultSite site;
  const char *name;     // "AllocatePool"
  // The failures the service's definition allows it to return, the most usual first.
  std::vector<EFI_STATUS> statuses;
};
const std::vector<FaultSiteInfo> &FaultSites();
const FaultSiteInfo &FaultSiteOf(FaultSite site);

// One failure that was injected: where, which call of the point it was, who called, and what was
// asked ("112 bytes", "EFI_PCI_IO_PROTOCOL").
struct InjectedFault {
  FaultSite site;
  uint64_t call = 0;  // 1-based count of the point's calls since the world began
  EFI_STATUS status = 0;
  std::string caller;
  std::string detail;
  std::string step;  // the image step that was running, "" outside every step
};

class CallFault {
 public:
  explicit CallFault(EFI_STATUS status = EFI_OUT_OF_RESOURCES) : status_(status) {}

  void FailNth(uint64_t nth) {
    nth_ = nth;
    seen_ = 0;
  }
  void FailNth(uint64_t nth, EFI_STATUS status) {
    FailNth(nth);
    status_ = status;
  }
  void FailEvery(bool every = true) { every_ = every; }
  void FailWith(EFI_STATUS status) { status_ = status; }
  void Clear() {
    nth_ = 0;
    every_ = false;
    seen_ = 0;
  }
  // Counts one call; true when it is to fail.
  bool Hit() {
    ++calls_;
    if (every_) return true;
    if (nth_ == 0) return false;
    if (++seen_ == nth_) {
      nth_ = 0;
      return true;
    }
    return false;
  }
  EFI_STATUS status() const { return status_; }
  // Calls counted since the world began, failed or not.
  uint64_t calls() const { return calls_; }
  bool armed() const { return every_ || nth_ != 0; }

 private:
  uint64_t nth_ = 0;
  uint64_t seen_ = 0;
  uint64_t calls_ = 0;
  bool every_ = false;
  EFI_STATUS status_;
};

class FaultPlan {
  // First, so the named references below bind to built points.
  std::vector<CallFault> points_;

 public:
  FaultPlan();
  FaultPlan(const FaultPlan &) = delete;
  FaultPlan &operator=(const FaultPlan &) = delete;

  CallFault &At(FaultSite site) { return points_[static_cast<size_t>(site)]; }
  const CallFault &At(FaultSite site) const { return points_[static_cast<size_t>(site)]; }
  CallFault &pool_allocation;
  CallFault &page_allocation;

  // Counts a call at `site`; when the call is to fail, records it and gives the status to return,
  // else 0 (EFI_SUCCESS). `detail` is made only for a failing call.
  template <class Detail>
  EFI_STATUS Fail(FaultSite site, const std::string &caller, Detail &&detail) {
    return Fail(site, [&] { return caller; }, std::forward<Detail>(detail));
  }
  // The caller is named only when the call fails: naming it looks the image up, and most calls pass.
  template <class Caller, class Detail>
    requires std::is_invocable_r_v<std::string, Caller>
  EFI_STATUS Fail(FaultSite site, Caller &&caller, Detail &&detail) {
    CallFault &point = At(site);
    if (!point.Hit()) return EFI_SUCCESS;
    injected_.push_back(InjectedFault{site, point.calls(), point.status(), caller(), detail(), step_});
    return point.status();
  }
  const std::vector<InjectedFault> &injected() const { return injected_; }
  void ClearAll();

  // The step of an image that is running, kept by the world for the fault records.
  void SetStep(std::string step) { step_ = std::move(step); }

  void RefuseInstall(const EFI_GUID &guid, bool refuse = true) { Toggle(refused_installs_, guid, refuse); }
  void RefuseUninstall(const EFI_GUID &guid, bool refuse = true) { Toggle(refused_uninstalls_, guid, refuse); }
  bool InstallRefused(const EFI_GUID &guid) const { return Contains(refused_installs_, guid); }
  bool UninstallRefused(const EFI_GUID &guid) const { return Contains(refused_uninstalls_, guid); }

 private:
  static bool Same(const EFI_GUID &a, const EFI_GUID &b) { return __builtin_memcmp(&a, &b, sizeof a) == 0; }
  static bool Contains(const std::vector<EFI_GUID> &list, const EFI_GUID &guid) {
    for (const auto &g : list)
      if (Same(g, guid)) return true;
    return false;
  }
  static void Toggle(std::vector<EFI_GUID> &list, const EFI_GUID &guid, bool on) {
    std::erase_if(list, [&](const EFI_GUID &g) { return Same(g, guid); });
    if (on) list.push_back(guid);
  }
  std::vector<InjectedFault> injected_;
  std::string step_;
  std::vector<EFI_GUID> refused_installs_;
  std::vector<EFI_GUID> refused_uninstalls_;
};

}  // namespace sim

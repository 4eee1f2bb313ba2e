// Faults a test or board asks the firmware for: allocations that fail, installs and uninstalls
// that are refused. A protocol that is absent is simply not installed; one that comes late is
// installed later by the test.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/uefi/base_types.h"

namespace sim {

// Fails the n-th call counted from when it was armed (1 is the next call), or every call.
class CallFault {
 public:
  void FailNth(uint64_t nth) {
    nth_ = nth;
    seen_ = 0;
  }
  void FailEvery(bool every = true) { every_ = every; }
  void Clear() {
    nth_ = 0;
    every_ = false;
    seen_ = 0;
  }
  // Counts one call; true when it is to fail.
  bool Hit() {
    if (every_) return true;
    if (nth_ == 0) return false;
    if (++seen_ == nth_) {
      nth_ = 0;
      return true;
    }
    return false;
  }

 private:
  uint64_t nth_ = 0;
  uint64_t seen_ = 0;
  bool every_ = false;
};

class FaultPlan {
 public:
  CallFault pool_allocation;
  CallFault page_allocation;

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
  std::vector<EFI_GUID> refused_installs_;
  std::vector<EFI_GUID> refused_uninstalls_;
};

}  // namespace sim

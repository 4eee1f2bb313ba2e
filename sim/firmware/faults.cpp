#include "sim/firmware/faults.h"

namespace sim {

const std::vector<FaultSiteInfo> &FaultSites() {
  // The error statuses each service may return by its definition in UEFI and PI.
  static const std::vector<FaultSiteInfo> kSites = {
      {FaultSite::kAllocatePool, "AllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kAllocatePages, "AllocatePages", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {FaultSite::kSmramAllocatePool, "SmmAllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kLocateProtocol, "LocateProtocol", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {FaultSite::kHandleProtocol, "HandleProtocol", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {FaultSite::kCreateEvent, "CreateEvent", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kRegisterProtocolNotify, "RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kInstallProtocol, "InstallProtocolInterface",
       {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_ALREADY_STARTED}},
      {FaultSite::kUninstallProtocol, "UninstallProtocolInterface", {EFI_ACCESS_DENIED, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {FaultSite::kInstallConfigurationTable, "InstallConfigurationTable",
       {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {FaultSite::kSetMemorySpaceAttributes, "SetMemorySpaceAttributes",
       {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {FaultSite::kSmmRegisterProtocolNotify, "SmmRegisterProtocolNotify",
       {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kSmmInstallProtocol, "SmmInstallProtocolInterface",
       {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kInSmm, "InSmm", {EFI_INVALID_PARAMETER}},
      {FaultSite::kGetSmstLocation, "GetSmstLocation", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
      {FaultSite::kCommunicate, "Communicate", {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED}},
      // Not EFI_BAD_BUFFER_SIZE: the handler gives it only for an update that ends past the saved
      // block, and the driver sends none that it needs to land.
      {FaultSite::kLockBoxHandler, "lock box handler",
       {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED, EFI_NOT_FOUND, EFI_ALREADY_STARTED,
        EFI_BUFFER_TOO_SMALL, EFI_UNSUPPORTED}},
      {FaultSite::kPciIoRead, "PciIo.Pci.Read", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}},
      {FaultSite::kHiiNewPackageList, "NewPackageList", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {FaultSite::kHiiSetString, "SetString", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {FaultSite::kHiiGetLanguages, "GetLanguages", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {FaultSite::kPcdSet, "PcdSet", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
  };
  return kSites;
}

// Indexes by the enum value, so the rows must stand in the order of FaultSite with no gaps. A row
// inserted in the wrong place would shift the name and statuses of the sites after it.
const FaultSiteInfo &FaultSiteOf(FaultSite site) { return FaultSites()[static_cast<size_t>(site)]; }

// The two allocation members are set up through At, so points_ must be declared ahead of them in
// the class: C++ initialises members in declaration order, not in the order written here.
FaultPlan::FaultPlan()
    : points_(static_cast<size_t>(FaultSite::kCount)),
      pool_allocation(At(FaultSite::kAllocatePool)),
      page_allocation(At(FaultSite::kAllocatePages)) {
  // Gives a new plan the same state as one that has been cleared.
  ClearAll();
}

void FaultPlan::ClearAll() {
  for (CallFault &point : points_) point.Clear();
  // The first status in a row is the default, so the order inside a row matters: AllocatePages
  // starts with EFI_OUT_OF_RESOURCES, LocateProtocol with EFI_NOT_FOUND. Each row needs at least
  // one status, because front() on an empty vector is undefined.
  for (const FaultSiteInfo &info : FaultSites()) At(info.site).FailWith(info.statuses.front());
}

}  // namespace sim

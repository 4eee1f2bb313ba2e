// The probe: run from the firmware's shell, it prepares what a board would provide, loads
// tolvane.efi from the same drive and checks the driver through the real firmware's services.
#include "platform/guids.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

namespace {

// The board's TSC frequency; any value does, the driver must take it unchanged.
constexpr UINT64 kTscFrequency = 1600000000ULL;

VOID InstallTscTable() {
  UINT64 *Frequency = nullptr;
  EFI_STATUS s = gBoot->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&Frequency);
  if (EFI_ERROR(s)) {
    Check(FALSE, "tsc-table", "AllocatePool %r", s);
    return;
  }
  *Frequency = kTscFrequency;
  s = gBoot->InstallConfigurationTable(&gTscFrequencyTableGuid, Frequency);
  Check(s == EFI_SUCCESS, "tsc-table", "InstallConfigurationTable %r", s);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  Note("probe on %S revision %x", SystemTable->FirmwareVendor, (UINT64)SystemTable->FirmwareRevision);
  InstallTscTable();
  EFI_HANDLE Driver = nullptr;
  EFI_STATUS s = LoadImageFile(u"\\tolvane.efi", &Driver);
  if (Check(s == EFI_SUCCESS, "load-image", "LoadImage %r", s)) {
    s = gBoot->StartImage(Driver, nullptr, nullptr);
    Check(s == EFI_SUCCESS, "entry-status", "StartImage %r", s);
  }
  return Verdict("probe");
}

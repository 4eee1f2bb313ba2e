// The access probe: run from the shell, it prepares the ground a board of the simulator describes,
// then brackets tolvane.efi's StartImage with two markers that QEMU's own trace records, so that
// the accesses between them are the driver's entry and can be compared with the simulator's trace
// on the matching board (tests/uefi/accesses/compare_accesses.py).
//
// Command line words: "tsc" installs the TSC frequency table first (the driver measures nothing);
// "moved" moves the configuration window to the driver's 0xE0000000 for the entry, so that its
// ACPI base write reaches the real LPC bridge and the PM timer counts. The markers are byte writes
// to port 0x80 (0xD1 before StartImage, 0xD0 after): the driver has no port output at all, and the
// debug port 0x402 falls inside the ACPI block once the driver has moved it to 0x400.
#include "platform/guids.h"
#include "tests/uefi/probe/ground.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

namespace {

constexpr UINT64 kTscFrequency = 1600000000ULL;
constexpr UINT16 kMarkerPort = 0x80;
constexpr UINT8 kEntryMarker = 0xD1, kReturnMarker = 0xD0;

// Q35: the configuration window at 0xB0000000, set by the host bridge's PCIEXBAR (0:0.0 + 0x60);
// ICH9's LPC bridge (0:31.0) holds the ACPI block's base at 0x40 (bit 0 marks I/O space) and its
// decode enable in 0x44 bit 7.
constexpr UINT64 kQ35Window = 0xB0000000ULL;
constexpr UINT64 kDriverWindow = 0xE0000000ULL;
constexpr UINT32 kQ35HostBridge = 0x29C08086;
constexpr UINT64 kLpcAcpiBase = (31 << 15) + 0x40;

volatile UINT32 &Reg32(UINT64 Address) { return *(volatile UINT32 *)(UINTN)Address; }
volatile UINT16 &Reg16(UINT64 Address) { return *(volatile UINT16 *)(UINTN)Address; }

UINT64 *gTscValue;

BOOLEAN Prepare(BOOLEAN Tsc) {
  BOOLEAN ok = TRUE;
  if (Tsc) {
    EFI_STATUS s = gBoot->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&gTscValue);
    if (!EFI_ERROR(s)) {
      *gTscValue = kTscFrequency;
      s = gBoot->InstallConfigurationTable(&gTscFrequencyTableGuid, gTscValue);
    }
    ok &= Check(s == EFI_SUCCESS, "ground-tsc-table", "%r", s);
  }
  // The firmware's PCD protocol does not know the driver's token spaces (and hangs on some of
  // their tokens): the stand-in answers them, as the board's configuration database does.
  EFI_STATUS s = probe::InstallPcdStandin();
  ok &= Check(s == EFI_SUCCESS, "ground-pcd", "%r", s);
  s = probe::InstallPointerRegistration();
  ok &= Check(s == EFI_SUCCESS, "ground-pointer-registration", "%r", s);
  return ok;
}

UINTN CountTscTables(UINT64 **Value) {
  UINTN n = 0;
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    if (GuidEqual(gSystemTable->ConfigurationTable[i].VendorGuid, gTscFrequencyTableGuid)) {
      if (n++ == 0) *Value = (UINT64 *)gSystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return n;
}

VOID Marker(UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(kMarkerPort) : "memory"); }

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  BOOLEAN Tsc = CommandLineHasWord("tsc"), Moved = CommandLineHasWord("moved");
  Note("access probe: TSC table %s, configuration window %s", Tsc ? "installed" : "absent",
       Moved ? "moved to 0xE0000000" : "left at 0xB0000000");
  EFI_HANDLE Driver = nullptr;
  if (Prepare(Tsc)) {
    EFI_STATUS s = LoadImageFile(u"\\tolvane.efi", &Driver);
    if (Check(s == EFI_SUCCESS, "load-image", "%r", s)) {
      BOOLEAN Movable = !Moved || (Reg32(kQ35Window) == kQ35HostBridge && (Reg32(kQ35Window + 0x60) & 1) != 0);
      Check(Movable, "window-movable", "PCIEXBAR %x", (UINT64)Reg32(kQ35Window + 0x60));
      if (Movable) {
        // At TPL_NOTIFY no notification of the firmware's, which expects its own window and its own
        // ACPI block, runs while both are moved.
        EFI_TPL OldTpl = 0;
        UINT32 SavedBar = 0;
        UINT16 SavedAcpiBase = 0;
        if (Moved) {
          OldTpl = gBoot->RaiseTPL(TPL_NOTIFY);
          SavedBar = Reg32(kQ35Window + 0x60);
          SavedAcpiBase = Reg16(kQ35Window + kLpcAcpiBase);
          Reg32(kQ35Window + 0x60) = (UINT32)kDriverWindow | (2u << 1) | 1u;  // 64 MiB, enabled
        }
        Marker(kEntryMarker);
        s = gBoot->StartImage(Driver, nullptr, nullptr);
        Marker(kReturnMarker);
        UINT16 LeftAcpiBase = 0;
        if (Moved) {
          LeftAcpiBase = Reg16(kDriverWindow + kLpcAcpiBase);
          Reg16(kDriverWindow + kLpcAcpiBase) = SavedAcpiBase;
          Reg32(kDriverWindow + 0x60) = SavedBar;
          gBoot->RestoreTPL(OldTpl);
        }
        Check(s == EFI_SUCCESS, "entry-status", "%r", s);
        if (Moved) {
          Check((LeftAcpiBase & 0xFF80) == 0x400, "acpi-block-moved", "the driver left ABASE %x (restored to %x)",
                (UINT64)LeftAcpiBase, (UINT64)SavedAcpiBase);
        }
        UINT64 *Value = nullptr;
        UINTN n = CountTscTables(&Value);
        if (Tsc) {
          Check(n == 1 && Value == gTscValue && *Value == kTscFrequency, "tsc-table-taken", "%u entries", (UINT64)n);
        } else if (Moved) {
          // A counting timer gives a measurement, which the driver publishes.
          Check(n == 1 && Value != nullptr && *Value != 0, "tsc-table-published", "%u entries, %u Hz", (UINT64)n,
                n != 0 && Value != nullptr ? *Value : 0);
        } else {
          // A timer nothing answers never counts: nothing is measured and nothing published.
          Check(n == 0, "tsc-table-not-published", "%u entries", (UINT64)n);
        }
      }
      s = gBoot->UnloadImage(Driver);
      Check(s == EFI_SUCCESS, "unload", "%r", s);
    }
  }
  probe::RemovePointerRegistration();
  probe::RemovePcdStandin();
  return Verdict(Tsc ? "accesses-tsc" : Moved ? "accesses-moved" : "accesses-stuck");
}

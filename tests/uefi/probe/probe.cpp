// The probe: run from the firmware's shell, it prepares what a board would provide, loads
// tolvane.efi from the same drive and checks the driver through the real firmware's services, one
// line per check and a verdict line at the end. What it expects is what the driver is built to do;
// what the firmware cannot serve is skipped with the reason the probe has shown.
#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/driver_supported_efi_version.h"
#include "platform/protocols/lock_box.h"
#include "strings/package_texts.h"
#include "tests/uefi/probe/expected_strings.h"
#include "tests/uefi/probe/ground.h"
#include "tests/uefi/probe/leftover.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;
using namespace probe;

namespace {

// The board's TSC frequency; the driver must take it unchanged and measure nothing.
constexpr UINT64 kTscFrequency = 1600000000ULL;
constexpr UINT64 kPcieBase = 0xE0000000ULL;
// Physical address of the version data table. IdentityText reads the 8-bit identity texts straight
// from here at fixed offsets.
constexpr UINT64 kVersionTable = 0xFFC42000ULL;
// Counts the terminator, so the longest identity text that still fits has 31 characters.
constexpr UINTN kIdentityCapacity = 32;

// What the checks learn about the driver, filled in step by step: LoadDriver sets the handle and
// range, CheckImageProtocols the interfaces, CheckStringsReadBack the list handles. The one
// instance is a zeroed global, so a null pointer means that the step did not find the item.
// CheckUnload still compares the interface pointers after the image is gone, but does not follow
// them.
struct DRIVER {
  EFI_HANDLE Handle;
  UINT64 Base, Size;
  CHIPSET_SERVICES_PROTOCOL *Services;
  EFI_COMPONENT_NAME_PROTOCOL *Name;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2;
  EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *Version;
  // Sampled in PrepareGround, before the driver loads. It selects which boot script state and
  // which lock box requests count as right after the entry point has run.
  BOOLEAN ReadyToLockAtLoad;
  // Stay null until CheckStringsReadBack has seen the list in the firmware's database. CheckUnload
  // looks for the lists again only when both are set.
  EFI_HII_HANDLE ListA, ListB;
};
DRIVER gDriver;
// Pool cell that holds the frequency. The pointer itself is the installed table, so a comparison
// of addresses tells this table from one that somebody else put under the same GUID.
UINT64 *gTscValue;

// Half-open range: the byte at Base + Size is already outside. Until LoadDriver has filled in the
// range both fields are zero and each address counts as outside.
BOOLEAN InImage(CONST VOID *Address) {
  UINT64 a = (UINT64)(UINTN)Address;
  return a >= gDriver.Base && a < gDriver.Base + gDriver.Size;
}

// The three readers go through volatile pointers so that each call is a real access of that width.
// Device registers and the script record can change between two reads, and a cached value would
// hide it.
UINT8 Read8(UINT64 Address) { return *(volatile UINT8 *)(UINTN)Address; }
UINT16 Read16(UINT64 Address) { return *(volatile UINT16 *)(UINTN)Address; }
UINT32 Read32(UINT64 Address) { return *(volatile UINT32 *)(UINTN)Address; }
// The Le helpers assemble values byte by byte, so they work at any alignment; script records and
// HII packages put 16-bit and 32-bit fields at odd offsets. The bytes 86 80 give 0x8086.
UINT16 Le16(CONST UINT8 *p) { return (UINT16)(p[0] | (p[1] << 8)); }
UINT32 Le32(CONST UINT8 *p) { return (UINT32)p[0] | ((UINT32)p[1] << 8) | ((UINT32)p[2] << 16) | ((UINT32)p[3] << 24); }
UINT64 Le64(CONST UINT8 *p) { return (UINT64)Le32(p) | ((UINT64)Le32(p + 4) << 32); }

// The memory type of the map entry that holds an address; EfiMaxMemoryType when none does.
UINT32 MemoryTypeAt(UINT64 Address) {
  // With a size of zero the first call must answer EFI_BUFFER_TOO_SMALL; it yields the size of the
  // map and of one descriptor. Any other answer leaves nothing to work with and is reported like
  // an address in no entry.
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EFI_STATUS s = gBoot->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  if (s != EFI_BUFFER_TOO_SMALL) return EfiMaxMemoryType;
  // The allocation that follows can split entries and lengthen the map, so the buffer gets room
  // for eight more descriptors than the first call asked for.
  Size += 8 * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(gBoot->AllocatePool(EfiBootServicesData, Size, (VOID **)&Map))) return EfiMaxMemoryType;
  UINT32 Type = EfiMaxMemoryType;
  if (!EFI_ERROR(gBoot->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version))) {
    // Steps by the size the firmware reported, not by sizeof(EFI_MEMORY_DESCRIPTOR): the
    // firmware's descriptors may be longer than the structure known here, and a fixed step would
    // then read from the middle of entries.
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR *d = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
      if (Address >= d->PhysicalStart && Address < d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE) {
        Type = d->Type;
        break;
      }
    }
  }
  // Reached whether or not the second GetMemoryMap worked. In the failing case Type still holds
  // EfiMaxMemoryType, which no caller accepts as an expected type.
  gBoot->FreePool(Map);
  return Type;
}

// Returns how many entries carry the GUID, so a caller can tell one table from a duplicate. Table
// receives the pointer of the first match and is left as it was when there is none, so callers set
// it to null beforehand.
UINTN CountConfigurationTables(CONST EFI_GUID &Guid, VOID **Table) {
  UINTN n = 0;
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    if (GuidEqual(gSystemTable->ConfigurationTable[i].VendorGuid, Guid)) {
      if (n++ == 0) *Table = gSystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  return n;
}

// ---- Ground --------------------------------------------------------------------------------------

BOOLEAN PrepareGround() {
  // Results are gathered with &= instead of returning at the first failure, so each ground check
  // prints its line. One failure is enough to make EfiEntry skip loading the driver.
  BOOLEAN ok = TRUE;
  // When the allocation fails, s keeps that error and the check below reports it in place of the
  // status of InstallConfigurationTable.
  EFI_STATUS s = gBoot->AllocatePool(EfiBootServicesData, sizeof(UINT64), (VOID **)&gTscValue);
  if (!EFI_ERROR(s)) {
    *gTscValue = kTscFrequency;
    s = gBoot->InstallConfigurationTable(&gTscFrequencyTableGuid, gTscValue);
  }
  ok &= Check(s == EFI_SUCCESS, "ground-tsc-table", "%r", s);

  s = InstallPcdStandin();
  VOID *Located = nullptr;
  // The install status alone does not show that a lookup finds a PCD protocol, and a lookup is how
  // a driver gets at it. Both results therefore count.
  EFI_STATUS l = gBoot->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &Located);
  ok &= Check(s == EFI_SUCCESS && l == EFI_SUCCESS && Located != nullptr, "ground-pcd",
              "%s: install %r, LocateProtocol %r", gPcd.Replaced ? "in place of the firmware's" : "the firmware has none",
              s, l);

  s = InstallPointerRegistration();
  ok &= Check(s == EFI_SUCCESS, "ground-pointer-registration", "%r", s);

  // The platform settings protocol comes later: slot 9 is first asked without it.
  VOID *Lock = nullptr;
  // Only the status matters here. This protocol is a signal whose interface can be null, as in
  // SignalReadyToLock, so a test of the pointer would miss it. It has to be sampled before
  // LoadDriver, because the driver's state after its entry point depends on it.
  gDriver.ReadyToLockAtLoad = gBoot->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Lock) == EFI_SUCCESS;
  Note("DXE SMM ready-to-lock is %s before the driver loads", gDriver.ReadyToLockAtLoad ? "installed" : "absent");
  return ok;
}

// ---- Load --------------------------------------------------------------------------------------

BOOLEAN LoadDriver() {
  // A watch that cannot be set up is noted and the load goes on. CheckStrings and
  // CheckLockBoxRequestsAtLoad look at the Firmware pointers of the watches and leave their checks
  // out when these are null.
  EFI_STATUS s = WatchHii();
  if (EFI_ERROR(s)) Note("the HII protocols cannot be watched: %r", s);
  s = WatchCommunicate();
  if (EFI_ERROR(s)) Note("no SMM communication protocol to watch: %r", s);
  s = LoadImageFile(u"\\tolvane.efi", &gDriver.Handle);
  if (!Check(s == EFI_SUCCESS, "load-image", "LoadImage %r", s)) return FALSE;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  gBoot->HandleProtocol(gDriver.Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image);
  if (Image != nullptr) {
    // Copied now because the loaded image protocol disappears with the image, while
    // CheckReadyToLockAfterUnload still needs the range after UnloadImage.
    gDriver.Base = (UINT64)(UINTN)Image->ImageBase;
    gDriver.Size = Image->ImageSize;
    // These two types are what a boot service driver gets; an application or runtime driver would
    // show others, so the check also catches a wrong subsystem in the file's header.
    Check(Image->ImageCodeType == EfiBootServicesCode && Image->ImageDataType == EfiBootServicesData,
          "image-memory-types", "code %u data %u", (UINT64)Image->ImageCodeType, (UINT64)Image->ImageDataType);
  }
  s = gBoot->StartImage(gDriver.Handle, nullptr, nullptr);
  // The watches end as soon as the entry point has returned, so the recorded calls are those of
  // the load and the entry. The later counts, such as exactly two NewPackageList calls, rely on
  // that.
  StopWatchingHii();
  StopWatchingCommunicate();
  BOOLEAN Started = Check(s == EFI_SUCCESS, "entry-status", "%r", s);
  Check(Image != nullptr && Image->Unload != nullptr && InImage((VOID *)Image->Unload), "unload-handler-set",
        "Unload %p", Image != nullptr ? (VOID *)Image->Unload : nullptr);
  return Started;
}

// Three conditions belong together: a single entry shows that no second table was added, the same
// pointer that the entry was not replaced, and the unchanged value of 1600000000 that nothing was
// written into it.
VOID CheckTscTable() {
  VOID *Table = nullptr;
  UINTN n = CountConfigurationTables(gTscFrequencyTableGuid, &Table);
  Check(n == 1 && Table == gTscValue && *gTscValue == kTscFrequency, "tsc-table-taken",
        "%u entries, table %p, value %u", n, Table, *gTscValue);
}

// ---- Protocols on the image handle -------------------------------------------------------------

VOID CheckImageProtocols() {
  // Both name protocols are asked for on the image handle itself, not through LocateProtocol,
  // which could return another driver's instance. The two pointers must differ, since each
  // instance announces its languages in its own notation.
  EFI_STATUS s1 = gBoot->HandleProtocol(gDriver.Handle, &gEfiComponentNameProtocolGuid, (VOID **)&gDriver.Name);
  EFI_STATUS s2 = gBoot->HandleProtocol(gDriver.Handle, &gEfiComponentName2ProtocolGuid, (VOID **)&gDriver.Name2);
  Check(s1 == EFI_SUCCESS && s2 == EFI_SUCCESS && gDriver.Name != gDriver.Name2, "component-name-protocols",
        "ISO 639-2 %r, RFC 4646 %r", s1, s2);
  if (s1 == EFI_SUCCESS && s2 == EFI_SUCCESS) {
    Check(AsciiEqual(gDriver.Name->SupportedLanguages, "eng") && AsciiEqual(gDriver.Name2->SupportedLanguages, "en"),
          "component-name-languages", "\"%s\" and \"%s\"", gDriver.Name->SupportedLanguages,
          gDriver.Name2->SupportedLanguages);
  }
  EFI_STATUS s = gBoot->HandleProtocol(gDriver.Handle, &gEfiDriverSupportedEfiVersionProtocolGuid,
                                       (VOID **)&gDriver.Version);
  // The && keeps the interface from being read after a failed lookup. The message arguments are
  // evaluated in any case, so they have to repeat the test of s. The expected Length of 8 is that
  // of two 32-bit fields.
  Check(s == EFI_SUCCESS && gDriver.Version->Length == 8 && gDriver.Version->FirmwareVersion == 0x0002001E,
        "version-protocol", "%r, Length %u, FirmwareVersion %x", s, s == EFI_SUCCESS ? (UINT64)gDriver.Version->Length : 0,
        s == EFI_SUCCESS ? (UINT64)gDriver.Version->FirmwareVersion : 0);

  s = gBoot->HandleProtocol(gDriver.Handle, &gChipsetServicesProtocolGuid, (VOID **)&gDriver.Services);
  if (!Check(s == EFI_SUCCESS, "chipset-services-on-image-handle", "%r", s)) {
    // Null tells EfiEntry to leave out the slot checks, which call through this pointer without a
    // test of their own. The check above has already reported the failure.
    gDriver.Services = nullptr;
    return;
  }
  CHIPSET_SERVICES_PROTOCOL *t = gDriver.Services;
  VOID *Located = nullptr;
  // LocateProtocol returns one instance for the whole system. Getting the pointer found on the
  // image handle shows that consumers who look the service up this way reach the driver's table.
  s = gBoot->LocateProtocol(&gChipsetServicesProtocolGuid, nullptr, &Located);
  Check(s == EFI_SUCCESS && Located == t, "chipset-services-located", "%r, %p", s, Located);
  // 112 is 8 bytes for Size and Reserved and then thirteen 8-byte slots, 1 to 13: 8 + 13 * 8.
  Check(t->Size == 112 && t->Reserved == 0, "chipset-services-size", "Size %u, bytes 4-7 %x", (UINT64)t->Size,
        (UINT64)t->Reserved);
  // These six slots and the seven tested below make up the thirteen. A consumer that indexes the
  // table by slot number depends on the empty ones keeping their places.
  Check(t->Slot2 == nullptr && t->Slot3 == nullptr && t->Slot4 == nullptr && t->Slot7 == nullptr &&
            t->Slot8 == nullptr && t->Slot10 == nullptr,
        "chipset-services-null-slots", "2 %p 3 %p 4 %p 7 %p 8 %p 10 %p", t->Slot2, t->Slot3, t->Slot4, t->Slot7,
        t->Slot8, t->Slot10);
  VOID *Services[] = {(VOID *)t->SataPortReset,         (VOID *)t->ProgramSubsystemId,
                      (VOID *)t->QueryPciControllerPolicy, (VOID *)t->QueryPciFunctionPolicy,
                      (VOID *)t->GetIrqRoutingInformation, (VOID *)t->GetFlashRegionTable,
                      (VOID *)t->BuildFlashRegionList};
  BOOLEAN AllInImage = TRUE;
  // One bad pointer clears the flag and later good ones cannot set it again, so a single check
  // line speaks for the seven slots.
  for (VOID *Service : Services) AllInImage &= InImage(Service);
  Check(AllInImage, "chipset-services-slots-in-image", "slots 1 5 6 9 11 12 13 point into the image at %x", gDriver.Base);
  UINT32 Type = MemoryTypeAt((UINT64)(UINTN)t);
  // The memory type alone would prove nothing, because the image's own data is EfiBootServicesData
  // too. Only together with !InImage does it show that the table was allocated apart from the
  // image.
  Check(Type == EfiBootServicesData && !InImage(t), "chipset-services-table-in-pool", "table %p, memory type %u",
        (VOID *)t, (UINT64)Type);
}

// ---- Driver name -------------------------------------------------------------------------------

VOID CheckDriverName() {
  if (gDriver.Name == nullptr || gDriver.Name2 == nullptr) {
    Check(FALSE, "driver-name", "no component name protocols");
    return;
  }
  // One call of GetDriverName: the instance to ask, the language code, whether the output pointer
  // is null, and the status that must come back.
  struct CASE {
    BOOLEAN Rfc4646;
    CONST CHAR8 *Language;
    BOOLEAN NullOut;
    EFI_STATUS Expected;
  };
  // The two instances match differently. The ISO 639-2 one looks at the first three characters, so
  // "engl" is accepted like "eng", while "en" is too short. The RFC 4646 one compares the whole
  // code, so "en-US" and "eng" are both refused. A null language or a null output gives
  // EFI_INVALID_PARAMETER.
  CONST CASE Cases[] = {
      {FALSE, "eng", FALSE, EFI_SUCCESS},   {FALSE, "engl", FALSE, EFI_SUCCESS},
      {FALSE, "en", FALSE, EFI_UNSUPPORTED}, {FALSE, "fra", FALSE, EFI_UNSUPPORTED},
      {FALSE, nullptr, FALSE, EFI_INVALID_PARAMETER}, {FALSE, "eng", TRUE, EFI_INVALID_PARAMETER},
      {TRUE, "en", FALSE, EFI_SUCCESS},     {TRUE, "eng", FALSE, EFI_UNSUPPORTED},
      {TRUE, "en-US", FALSE, EFI_UNSUPPORTED}, {TRUE, nullptr, FALSE, EFI_INVALID_PARAMETER},
      {TRUE, "en", TRUE, EFI_INVALID_PARAMETER},
  };
  for (CONST CASE &c : Cases) {
    EFI_COMPONENT_NAME_PROTOCOL *p = c.Rfc4646 ? gDriver.Name2 : gDriver.Name;
    // Name starts out pointing at this local text. After a refused call it must still point there,
    // which shows that the driver left the output alone.
    CHAR16 Sentinel[] = u"unchanged";
    CHAR16 *Name = Sentinel;
    EFI_STATUS s = p->GetDriverName(p, (CHAR8 *)c.Language, c.NullOut ? nullptr : &Name);
    // On success the text must be right and must lie in the image: the driver hands out its own
    // constant, so a caller has nothing to free. In the cases with a null output Name was not
    // passed at all, and the status decides.
    BOOLEAN ok = s == c.Expected &&
                 (c.Expected == EFI_SUCCESS ? Str16EqualsAscii(Name, "Tolvane") && InImage(Name) : Name == Sentinel);
    Check(ok, "driver-name", "%s \"%s\"%s: %r, name \"%S\"", c.Rfc4646 ? "RFC 4646" : "ISO 639-2",
          c.Language != nullptr ? c.Language : "(null)", c.NullOut ? " null out" : "", s, Name);
  }
  BOOLEAN Controller = TRUE;
  EFI_COMPONENT_NAME_PROTOCOL *Instances[] = {gDriver.Name, gDriver.Name2};
  for (EFI_COMPONENT_NAME_PROTOCOL *p : Instances) {
    // Starts as null and must stay null, since EFI_UNSUPPORTED comes without a name.
    CHAR16 *Name = nullptr;
    Controller &= p->GetControllerName(p, gDriver.Handle, nullptr, (CHAR8 *)"en", &Name) == EFI_UNSUPPORTED &&
                  Name == nullptr;
    // Null for each argument must give the same EFI_UNSUPPORTED, not EFI_INVALID_PARAMETER: the
    // answer does not depend on the arguments.
    Controller &= p->GetControllerName(p, nullptr, nullptr, nullptr, nullptr) == EFI_UNSUPPORTED;
  }
  Check(Controller, "controller-name", "EFI_UNSUPPORTED through both instances, nothing written");
}

// ---- Slots 12 and 13 ---------------------------------------------------------------------------

VOID CheckFlashRegions() {
  CHIPSET_SERVICES_PROTOCOL *t = gDriver.Services;
  VOID *Table = nullptr, *Block = nullptr;
  // The pattern exposes a write that is too narrow. The count is 64 bits wide, and if only its
  // lower half were stored as 2 it would read 0xAAAAAAAA00000002 and fail the comparison.
  UINT64 Count = 0xAAAAAAAAAAAAAAAAULL;
  EFI_STATUS s = t->GetFlashRegionTable(&Table, &Count, &Block);
  CONST UINT8 *p = (CONST UINT8 *)Table;
  // Two entries of two 64-bit values each, read as start and length. 0xFFF80000 + 0x50000 is
  // 0xFFFD0000, where the second entry begins, and 0xFFFD0000 + 0x30000 ends exactly at 4 GiB, so
  // the regions join without a gap.
  BOOLEAN Entries = p != nullptr && Le64(p) == 0xFFF80000 && Le64(p + 8) == 0x50000 && Le64(p + 16) == 0xFFFD0000 &&
                    Le64(p + 24) == 0x30000;
  // The two entries take 2 * 16 = 32 bytes, so the block of sixteen FF bytes must start right
  // after them. The loop below reads it only when the address is the expected one.
  BOOLEAN Ff = Block == (VOID *)(p + 32);
  for (UINTN i = 0; Ff && i < 16; ++i) Ff = ((CONST UINT8 *)Block)[i] == 0xFF;
  Check(s == EFI_SUCCESS && Count == 2 && Entries && Ff && InImage(Table), "slot12-flash-region-table",
        "%r, count %u, table %p (entries %s), block %p (%s)", s, Count, Table, Entries ? "as expected" : "wrong", Block,
        Ff ? "16 x FF right behind" : "wrong");

  UINT8 n = 0xAA;
  VOID *List = (VOID *)1, *List2 = nullptr;
  // Unlike slot 12, which returns a table inside the image, this slot allocates. The list has
  // 32-bit fields and its count is a single byte.
  s = t->BuildFlashRegionList(&List, &n);
  CONST UINT8 *l = (CONST UINT8 *)List;
  // The first region ends at 0xFFD30000 + 0x250000 = 0xFFF80000 and the second starts at
  // 0xFFFD0000. The 0x50000 bytes between them are the region that slot 12 names in its first
  // entry; this list leaves it out.
  BOOLEAN Values = l != nullptr && Le32(l) == 0xFFD30000 && Le32(l + 4) == 0x250000 && Le32(l + 8) == 0xFFFD0000 &&
                   Le32(l + 12) == 0x30000;
  UINT32 Type = l != nullptr ? MemoryTypeAt((UINT64)(UINTN)l) : 0;
  Check(s == EFI_SUCCESS && n == 2 && Values && Type == EfiBootServicesData, "slot13-flash-region-list",
        "%r, count %u, list %p (%s), memory type %u", s, (UINT64)n, List, Values ? "as expected" : "wrong", (UINT64)Type);
  UINT8 n2 = 0;
  // Called while the first list is still allocated. Two lists that exist at the same time cannot
  // share an address unless the driver hands out one shared buffer, which is what the comparison
  // rules out.
  EFI_STATUS s2 = t->BuildFlashRegionList(&List2, &n2);
  Check(s2 == EFI_SUCCESS && List2 != nullptr && List2 != List, "slot13-fresh-list", "second list %p", List2);
  // FreePool accepts the pointers only if they are the start of pool allocations, so its status
  // confirms that the caller owns the lists. A list that was not delivered is reported as
  // EFI_NOT_FOUND.
  EFI_STATUS f1 = List != nullptr ? gBoot->FreePool(List) : EFI_NOT_FOUND;
  EFI_STATUS f2 = List2 != nullptr ? gBoot->FreePool(List2) : EFI_NOT_FOUND;
  Check(f1 == EFI_SUCCESS && f2 == EFI_SUCCESS, "slot13-caller-frees", "FreePool %r, %r", f1, f2);
  // Starts as a non-null value, because a refused call must still clear the list pointer. A caller
  // who ignores the status then finds null and not a stale address.
  VOID *Null = (VOID *)1;
  s = t->BuildFlashRegionList(&Null, nullptr);
  Check(s == EFI_INVALID_PARAMETER && Null == nullptr, "slot13-null-count", "%r, list %p", s, Null);
}

// ---- Slot 11 -----------------------------------------------------------------------------------

VOID CheckIrqRouting() {
  VOID *T4 = nullptr, *T2 = nullptr, *T1 = nullptr;
  UINT8 C4 = 0xAA, C2 = 0xAA, C1 = 0xAA;
  IRQ_ROUTING_RECORD *Record = nullptr;
  // The outputs come in the order 4-byte, 2-byte, 1-byte table, which is not the order of the
  // tokens; a change of the argument order here would compare the wrong tables.
  EFI_STATUS s = gDriver.Services->GetIrqRoutingInformation(&T4, &C4, &T2, &C2, &T1, &C1, &Record);
  CONST IRQ_ROUTING_VALUES &v = gIrqValues;
  Check(s == EFI_SUCCESS && T4 == v.Table4 && C4 == v.Size4 / 4 && T2 == v.Table2 && C2 == v.Size2 / 2 &&
            T1 == v.Table1 && C1 == v.Size1,
        "slot11-platform-tables", "%r, 4-byte %p/%u, 2-byte %p/%u, 1-byte %p/%u", s, T4, (UINT64)C4, T2, (UINT64)C2,
        T1, (UINT64)C1);
  if (s != EFI_SUCCESS || Record == nullptr) return;
  CONST UINT8 *r = (CONST UINT8 *)Record;
  // The record is read as six 64-bit fields: the address of the routing table, the address of its
  // slot entries, their number, two zeros and the value of the last token.
  CONST UINT8 *Pir = (CONST UINT8 *)(UINTN)Le64(r);
  UINT64 Slots = Le64(r + 8), n = Le64(r + 16);
  // Fixed part of the PCI interrupt routing table: the signature $PIR at offset 0, the version
  // word at 4 and the two ID words at 12 and 14.
  BOOLEAN Header = Pir != nullptr && Pir[0] == '$' && Pir[1] == 'P' && Pir[2] == 'I' && Pir[3] == 'R' &&
                   Le16(Pir + 4) == 0x0100 && Le16(Pir + 12) == 0x8086 && Le16(Pir + 14) == 0x122E;
  // This list and the loop over 20 to 30 cover the header bytes not compared above, so each of the
  // 32 bytes has an expected value and a stray write anywhere in the header shows up.
  CONST UINTN Zeros[] = {6, 7, 8, 9, 10, 11, 16, 17, 18, 19, 31};
  for (UINTN i : Zeros) Header &= Pir != nullptr && Pir[i] == 0;
  for (UINTN i = 20; i < 31; ++i) Header &= Pir != nullptr && Pir[i] == 0;
  BOOLEAN Copied = Pir != nullptr && memcmp(Pir + 32, v.Slots, 32) == 0;
  BOOLEAN Rest = Le64(r + 24) == 0 && Le64(r + 32) == 0 && Le64(r + 40) == (UINT64)(UINTN)v.Record;
  // Taken into variables before the final check, because that check frees both blocks in its
  // argument list and the types could not be looked up reliably afterwards.
  UINT32 RecordType = MemoryTypeAt((UINT64)(UINTN)r), TableType = Pir != nullptr ? MemoryTypeAt((UINT64)(UINTN)Pir) : 0;
  Check(Header && Copied && Slots == (UINT64)(UINTN)(Pir + 32) && n == v.SlotsSize / 16 && Rest,
        "slot11-routing-record", "header %s, %u slot entries %s, last field %x", Header ? "$PIR as expected" : "wrong", n,
        Copied ? "copied" : "not copied", Le64(r + 40));
  // The two FreePool calls sit among the message arguments, so the table and the record are gone
  // once this statement is done; nothing after it may use Pir, r or Record. Their status is
  // printed but does not decide the check.
  Check(RecordType == EfiBootServicesData && TableType == EfiBootServicesData, "slot11-caller-owns",
        "record type %u, table type %u, FreePool %r %r", (UINT64)RecordType, (UINT64)TableType,
        gBoot->FreePool((VOID *)Pir), gBoot->FreePool(Record));
}

// ---- Slot 6 ------------------------------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *PCI_READ)(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *);

// Two rounds: first the controllers the firmware really has, judged by the IDs they report, then
// controllers of the probe's own that cover the combinations a given machine may lack.
VOID CheckControllerPolicy() {
  CHIPSET_SERVICES_PROTOCOL *t = gDriver.Services;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS s = gBoot->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles);
  // EFI_NOT_FOUND means that no handle carries PCI I/O, which says nothing about the driver, so it
  // becomes a skip. Any other error goes into the branch below and fails there because s is not
  // EFI_SUCCESS.
  if (s == EFI_NOT_FOUND) {
    Skip("slot6-firmware-controllers", "the firmware has no PCI I/O handle (LocateHandleBuffer %r)", s);
  } else {
    UINTN Right = 0;
    for (UINTN i = 0; i < Count; ++i) {
      EFI_PCI_IO_PROTOCOL *Io = nullptr;
      UINT32 Id = 0;
      gBoot->HandleProtocol(Handles[i], &gEfiPciIoProtocolGuid, (VOID **)&Io);
      // One 32-bit read at offset 0 gives both IDs, the vendor in the lower half and the device in
      // the upper: 8086:0F22 reads as 0x0F228086. If the protocol is not obtained, Id stays 0 and
      // TRUE is expected.
      if (Io != nullptr) ((PCI_READ)Io->Pci.Read)(Io, EfiPciIoWidthUint32, 0, 1, &Id);
      BOOLEAN Expected = !((Id & 0xFFFF) == 0x8086 && ((Id >> 16) == 0x0F22 || (Id >> 16) == 0x0F23));
      // Set to the opposite of the right answer, so a call that returns success without writing
      // the flag fails.
      BOOLEAN Flag = !Expected;
      EFI_STATUS r = t->QueryPciControllerPolicy(Handles[i], &Flag);
      if (r == EFI_SUCCESS && Flag == Expected) {
        ++Right;
      } else {
        Note("slot 6 on %04x:%04x: %r, flag %u", (UINT64)(Id & 0xFFFF), (UINT64)(Id >> 16), r, (UINT64)Flag);
      }
    }
    // Count > 0 keeps an empty result from passing as zero out of zero.
    Check(s == EFI_SUCCESS && Count > 0 && Right == Count, "slot6-firmware-controllers",
          "%u of %u of the firmware's PCI I/O handles answered as their IDs ask", Right, Count);
    if (Handles != nullptr) gBoot->FreePool(Handles);
  }

  struct CASE {
    UINT16 Vendor, Device;
    BOOLEAN Expected;
  };
  // The first two are the pairs the driver singles out. The third changes only the device and the
  // fourth only the vendor, so a comparison that looked at one half of the ID would be caught.
  CONST CASE Cases[] = {{0x8086, 0x0F22, FALSE}, {0x8086, 0x0F23, FALSE}, {0x8086, 0x0F20, TRUE}, {0x1234, 0x0F22, TRUE}};
  for (CONST CASE &c : Cases) {
    // Lives on the stack for one round of the loop, and its address is the installed interface
    // pointer. It must therefore be removed before the round ends, or the protocol database would
    // point into a dead stack slot.
    FAKE_CONTROLLER Controller;
    s = InstallFakeController(&Controller, c.Vendor, c.Device);
    if (!Check(s == EFI_SUCCESS, "slot6-own-controller", "%04x:%04x install %r", (UINT64)c.Vendor, (UINT64)c.Device, s))
      continue;
    BOOLEAN Flag = !c.Expected;
    EFI_STATUS r = t->QueryPciControllerPolicy(Controller.Handle, &Flag);
    // Besides the answer this pins how the driver asks: a single read of 16 units of 32 bits from
    // offset 0, which is 64 bytes, the standard configuration header.
    Check(r == EFI_SUCCESS && Flag == c.Expected && Controller.Reads == 1 && Controller.LastWidth == EfiPciIoWidthUint32 &&
              Controller.LastOffset == 0 && Controller.LastCount == 16,
          "slot6-own-controller", "%04x:%04x: %r, flag %u, %u read(s) width %u offset %u count %u", (UINT64)c.Vendor,
          (UINT64)c.Device, r, (UINT64)Flag, Controller.Reads, (UINT64)Controller.LastWidth,
          (UINT64)Controller.LastOffset, Controller.LastCount);
    RemoveFakeController(&Controller);
  }
  // Neither TRUE nor FALSE, so a write of either value by the refused call is noticed.
  BOOLEAN Flag = 7;
  s = t->QueryPciControllerPolicy(nullptr, &Flag);
  Check(s == EFI_INVALID_PARAMETER && Flag == 7, "slot6-null-handle", "%r, flag %u", s, (UINT64)Flag);
}

// ---- Slot 9 ------------------------------------------------------------------------------------

// ---- The driver's configuration window ---------------------------------------------------------

// On the Q35 machine the configuration space lies at 0xB0000000, and nothing answers at the
// driver's 0xE0000000. For the calls that read or write devices, the probe moves the window there
// (the host bridge's PCIEXBAR, 64 MiB: buses 0 to 63) and back, at TPL_NOTIFY so that no
// notification of the firmware's, which expects its own window, runs in between.
constexpr UINT64 kQ35Window = 0xB0000000ULL;
constexpr UINT32 kQ35HostBridge = 0x29C08086;  // vendor and device of 0:0.0
// Each bus takes 1 MiB, so 64 MiB hold buses 0 to 63. From kPcieBase the window reaches up to, but
// not including, 0xE4000000.
constexpr UINT64 kWindowSize = 64ULL << 20;

// State of the moved window. Movable is decided once in EfiEntry. Saved and OldTpl mean something
// only between OpenWindow and CloseWindow, and since there is one of each, the pair must not be
// nested.
struct WINDOW {
  BOOLEAN Movable;
  UINT32 Saved;
  EFI_TPL OldTpl;
};
WINDOW gWindow;

// Whether the window can move: a Q35 host bridge with its window at 0xB0000000, and no memory BAR
// of a bus 0 function inside the 64 MiB at 0xE0000000.
BOOLEAN WindowMovable() {
  // The ID at 0:0.0 is tested before any other register is interpreted: offset 0x60 is PCIEXBAR on
  // this host bridge only, and another chipset may keep something else there.
  if (Read32(kQ35Window) != kQ35HostBridge) return FALSE;
  UINT32 Bar = Read32(kQ35Window + 0x60);
  // Bit 0 is the enable bit and the top four bits are compared as the base. 0xB0000001 passes;
  // 0xB0000000, which is not enabled, does not.
  if ((Bar & 1) == 0 || (Bar & 0xF0000000u) != kQ35Window) return FALSE;
  for (UINT64 Dev = 0; Dev < 32; ++Dev) {
    for (UINT64 Fn = 0; Fn < 8; ++Fn) {
      UINT64 F = kQ35Window + (Dev << 15) + (Fn << 12);
      // A vendor ID of 0xFFFF is what an absent function reads as; its BARs would be all ones and
      // must not be taken for addresses.
      if (Read16(F) == 0xFFFF) continue;
      for (UINT64 b = 0x10; b <= 0x24; b += 4) {
        UINT32 Low = Read32(F + b);
        if ((Low & 1) != 0) continue;  // I/O
        // The low four bits of a memory BAR are flags and not part of the address.
        UINT64 Base = Low & ~0xFull;
        // Type 2 marks a 64-bit BAR whose upper half is in the next register. The comma makes b +=
        // 4 part of the if, so that half is not examined as a BAR of its own. With Low =
        // 0xC000000C at 0x10 the base is 0xC0000000 plus the register at 0x14 shifted up by 32.
        // The BAR at 0x24 has no successor.
        if (((Low >> 1) & 3) == 2 && b < 0x24) Base |= (UINT64)Read32(F + b + 4) << 32, b += 4;
        // A base of 0xE0100000 rules the move out, because the window would cover that device's
        // registers. 0xE4000000 is the first address behind the window and does no harm.
        if (Base >= kPcieBase && Base < kPcieBase + kWindowSize) return FALSE;
      }
    }
  }
  return TRUE;
}

// Moves the window to the driver's address. Once the register is written, configuration space no
// longer answers at kQ35Window, so until CloseWindow each access must go through kPcieBase.
// Callers keep this stretch short and print their results after it.
VOID OpenWindow() {
  // The priority goes up before anything is touched. In the other order a notification could run
  // between the write and the raise and find its window gone.
  gWindow.OldTpl = gBoot->RaiseTPL(TPL_NOTIFY);
  // Read through the old window, which is still in force here; CloseWindow writes this value back.
  gWindow.Saved = Read32(kQ35Window + 0x60);
  *(volatile UINT32 *)(UINTN)(kQ35Window + 0x60) = (UINT32)kPcieBase | (2u << 1) | 1u;  // 64 MiB, enabled
}

// The register moved along with the window, so the write that puts it back goes through kPcieBase.
// At kQ35Window nothing would receive it.
VOID CloseWindow() {
  *(volatile UINT32 *)(UINTN)(kPcieBase + 0x60) = gWindow.Saved;
  // Comes last: lowering the priority lets pending notifications run at once, and they must find
  // the window back in its old place.
  gBoot->RestoreTPL(gWindow.OldTpl);
}

// ---- Slot 9 ------------------------------------------------------------------------------------

VOID CheckFunctionPolicy() {
  CHIPSET_SERVICES_PROTOCOL *t = gDriver.Services;
  BOOLEAN Flag = 5;
  // Has to be asked before the settings protocol is installed below. The driver answers
  // EFI_PROTOCOL_ERROR and leaves the flag alone, which the value 5 makes visible.
  EFI_STATUS s = t->QueryPciFunctionPolicy(0, 0, 25, 0, 0, 0, &Flag);
  Check(s == EFI_PROTOCOL_ERROR && Flag == 5, "slot9-without-settings", "%r, flag %u", s, (UINT64)Flag);

  s = InstallPlatformSettings();
  if (!Check(s == EFI_SUCCESS, "ground-platform-settings", "%r", s)) return;
  struct CASE {
    UINTN Bus, Device, Function;
    UINT8 Setting;
  };
  // Each later case breaks one condition of the first: the setting byte is 1, the device is the
  // excluded 0:19.0, or the function is one that is no Ethernet controller on the usual machine.
  // What really stands at the address is read in the loop.
  CONST CASE Cases[] = {{0, 25, 0, 0}, {0, 25, 0, 1}, {0, 19, 0, 0}, {0, 2, 0, 0}};
  UINTN Sets = 0;
  for (CONST CASE &c : Cases) {
    gSettings[111] = c.Setting;
    for (UINTN g = 0; g < 2; ++g) {
      // Slot 9 either sets the flag to TRUE or does not touch it. Starting once from FALSE and
      // once from TRUE separates the two: a driver that cleared the flag would fail the second
      // round, one that failed to set it the first.
      BOOLEAN Given = (BOOLEAN)g, f = Given;
      // What the driver's window holds there decides: the probe reads it too.
      if (gWindow.Movable) OpenWindow();
      // Offset 0x0A holds the sub-class and the base class, and 0x0200 is an Ethernet controller.
      // For 0:25.0 the address is 0xE00C800A. It is read in the same open window as the driver's
      // call, so both see the same device; an empty place reads as 0xFFFF.
      UINT16 Class = Read16(kPcieBase + (c.Bus << 20) + (c.Device << 15) + (c.Function << 12) + 0x0A);
      s = t->QueryPciFunctionPolicy(0, c.Bus, c.Device, c.Function, 0, 0, &f);
      if (gWindow.Movable) CloseWindow();
      // The flag is to be set when the function is not 0:19.0, byte 111 is zero and the class is
      // Ethernet, all three at once.
      BOOLEAN Expected = !(c.Bus == 0 && c.Device == 19 && c.Function == 0) && c.Setting == 0 && Class == 0x0200;
      Sets += Expected;
      Check(s == EFI_SUCCESS && f == (Expected ? TRUE : Given), "slot9-with-settings",
            "%u:%u.%u class %04x byte 111 = %u, given %u: %r, flag %u", (UINT64)c.Bus, (UINT64)c.Device,
            (UINT64)c.Function, (UINT64)Class, (UINT64)c.Setting, (UINT64)Given, s, (UINT64)f);
    }
  }
  // If no case met the three conditions, the checks above have only seen the flag left alone. The
  // note says so, since passing lines would otherwise suggest that the setting path had run.
  if (Sets == 0) Note("no Ethernet controller answered at 0:25.0: slot 9 was never asked to set its flag");
}

// ---- Slot 1 ------------------------------------------------------------------------------------

// The ACPI power-management timer of the machine's LPC bridge, read through its own window: the
// probe times the driver's two stalls with it.
UINT32 PmTimerPort() {
  // Zero means that there is no timer, and CheckSataPortReset then leaves out the timing. The
  // reads use the firmware's own window, so this must not be called between OpenWindow and
  // CloseWindow.
  if (Read32(kQ35Window) != kQ35HostBridge) return 0;
  // The LPC bridge is 0:31.0. Register 0x40 holds the I/O base with flag bits below bit 7, and the
  // timer is 8 bytes into the block: 0x601 gives base 0x600 and port 0x608. Bit 7 of register 0x44
  // must be set for the block to be decoded.
  UINT32 Base = Read32(kQ35Window + (31 << 15) + 0x40) & 0xFF80;
  return Base != 0 && (Read8(kQ35Window + (31 << 15) + 0x44) & 0x80) ? Base + 8 : 0;
}

// The volatile keeps the compiler from merging the two reads of the timer or dropping one; each
// must really reach the port.
UINT32 In32(UINT16 Port) {
  UINT32 v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}

VOID CheckSataPortReset() {
  if (gWindow.Movable) OpenWindow();
  // The sub-class of the controller at 0:19.0 decides which behaviour can be tested: 6 is AHCI, 4
  // RAID and 1 IDE. An absent controller reads as 0xFF.
  UINT8 SubClass = Read8(kPcieBase + (19 << 15) + 0x0A);
  if (gWindow.Movable) CloseWindow();
  // No storage controller of the three kinds: the driver must answer EFI_DEVICE_ERROR whichever
  // port is named.
  if (SubClass != 0x06 && SubClass != 0x04 && SubClass != 0x01) {
    CONST UINTN Ports[] = {0, 4};
    for (UINTN Port : Ports) {
      EFI_STATUS s = gDriver.Services->SataPortReset(Port);
      Check(s == EFI_DEVICE_ERROR, "slot1-sata-port-reset", "port %u with sub-class %x at 0:19.0: %r", (UINT64)Port,
            (UINT64)SubClass, s);
    }
    return;
  }
  if (SubClass != 0x06) {
    Skip("slot1-sata-port-reset", "the controller at 0:19.0 is not in AHCI mode (sub-class %x)", (UINT64)SubClass);
    return;
  }
  // Looked up before the window opens, because PmTimerPort reads through the firmware's window.
  UINT32 Timer = PmTimerPort();
  // Port 2 is bit 2 of the port control register, cleared and then set again; port 6 has no bit.
  struct PORT {
    UINTN Port;
    UINT16 Mask;
  };
  CONST PORT Ports[] = {{2, 0x0004}, {6, 0}};
  for (CONST PORT &p : Ports) {
    UINTN Port = p.Port;
    OpenWindow();
    UINT64 Pcs = kPcieBase + (19 << 15) + 0x92;
    // Read inside the open window, directly before the driver's call, so the comparison afterwards
    // sees the driver's own change and nothing of an earlier state.
    UINT16 Before = Read16(Pcs);
    UINT32 Start = Timer ? In32((UINT16)Timer) : 0;
    EFI_STATUS s = gDriver.Services->SataPortReset(Port);
    // The timer is taken as 24 bits wide, and the mask makes the difference right across a wrap:
    // from 0xFFFF00 to 0x000C00 it is 0xD00 = 3328 ticks. The limit below follows from 800 us *
    // 3.579545 MHz = 2863.6.
    UINT32 Ticks = Timer ? (In32((UINT16)Timer) - Start) & 0xFFFFFF : 0;
    // For port 2 the bit must be set at the end, whatever it was before. For port 6 the mask is 0,
    // so the register must read exactly as it did.
    UINT16 After = Read16(Pcs);
    CloseWindow();
    // Two stalls of 400 us: at least 2863 ticks of 3.579545 MHz.
    Check(s == EFI_SUCCESS && After == (UINT16)(Before | p.Mask) && (Timer == 0 || Ticks >= 2863),
          "slot1-sata-port-reset",
          "AHCI port %u: %r, register 0x92 %04x before, %04x after, %u timer ticks", (UINT64)Port, s, (UINT64)Before,
          (UINT64)After, (UINT64)Ticks);
  }
}

// ---- Slot 5 and the boot script ----------------------------------------------------------------

struct SCRIPT_STATE {
  // Decoded form of the driver's 16-byte script record: address at 0, used length at 8, page count
  // at 12, the two flags at 14 and 15.
  UINT64 TableAddress;
  UINT32 UsedLength;
  UINT16 PageCount;
  UINT8 Locked, InSmram;
};

// Gives a snapshot and not a view: after a call that may change the record, the state has to be
// read again.
SCRIPT_STATE ReadScriptState(CONST UINT8 *r) {
  return SCRIPT_STATE{Le64(r), Le32(r + 8), Le16(r + 12), r[14], r[15]};
}

VOID CheckBootScriptState() {
  UINT64 Address = gPcd.BootScriptState;
  UINT32 Type = Address != 0 ? MemoryTypeAt(Address) : 0;
  // The record must be page aligned, below 4 GiB and in ACPI NVS memory, which the operating
  // system preserves and does not reclaim. The SMRAM token must stay zero.
  Check(Address != 0 && Address < 0x100000000ULL && (Address & 0xFFF) == 0 && Type == EfiACPIMemoryNVS &&
            gPcd.SmramScriptState == 0,
        "boot-script-record", "token 0x30000 = %x (memory type %u), token 0x30001 = %x", Address, (UINT64)Type,
        gPcd.SmramScriptState);
  // Without an address there is nothing to decode, and the check above has already failed.
  if (Address == 0) return;
  SCRIPT_STATE s = ReadScriptState((CONST UINT8 *)(UINTN)Address);
  if (gDriver.ReadyToLockAtLoad) {
    // Nothing was appended before the lock, so there is no table; the record says locked.
    Check(s.Locked == 1 && s.InSmram == 0 && s.TableAddress == 0 && s.UsedLength == 0 && s.PageCount == 0,
          "boot-script-locked-at-load", "Locked %u InSmram %u TableAddress %x UsedLength %u PageCount %u", (UINT64)s.Locked,
          (UINT64)s.InSmram, s.TableAddress, (UINT64)s.UsedLength, (UINT64)s.PageCount);
  } else {
    Check(s.Locked == 0 && s.InSmram == 0 && s.TableAddress == 0 && s.UsedLength == 0 && s.PageCount == 0,
          "boot-script-open-at-load", "Locked %u InSmram %u TableAddress %x UsedLength %u PageCount %u", (UINT64)s.Locked,
          (UINT64)s.InSmram, s.TableAddress, (UINT64)s.UsedLength, (UINT64)s.PageCount);
  }
}

// With SMM communication present and the lock at load, the driver's five requests less the two
// saves of a table that does not exist (a null buffer is refused before anything is sent).
VOID CheckLockBoxRequestsAtLoad() {
  // With no SMM communication protocol in the firmware there was nothing for the driver to send
  // through and nothing was recorded.
  if (gCommunicate.Firmware == nullptr) return;
  if (!gDriver.ReadyToLockAtLoad) {
    // While the script is still open the driver has no reason to save it, so a single request at
    // this point is an error.
    Check(gCommunicate.CallCount == 0, "lock-box-requests-at-load", "%u requests before any lock", gCommunicate.CallCount);
    return;
  }
  struct REQUEST {
    UINT32 Operation;
    CONST EFI_GUID *Box;
  };
  CONST REQUEST Expected[] = {{LOCK_BOX_OPERATION_SET_ATTRIBUTES, &gScriptLockBoxGuid},
                              {LOCK_BOX_OPERATION_SAVE, &gScriptAddressLockBoxGuid},
                              {LOCK_BOX_OPERATION_SET_ATTRIBUTES, &gScriptAddressLockBoxGuid}};
  // The count is compared first. Only when it equals the three expected entries does the loop run,
  // so its index stays inside both arrays; from then on the order counts as well as the content.
  BOOLEAN ok = gCommunicate.CallCount == sizeof(Expected) / sizeof(Expected[0]);
  for (UINTN i = 0; ok && i < gCommunicate.CallCount; ++i)
    ok = gCommunicate.Calls[i].Operation == Expected[i].Operation && GuidEqual(gCommunicate.Calls[i].Box, *Expected[i].Box);
  Check(ok, "lock-box-requests-at-load", "%u requests: set attributes of the script box, save and set attributes of "
        "the address box", gCommunicate.CallCount);
  for (UINTN i = 0; i < gCommunicate.CallCount && i < kMaxRequests; ++i) {
    // The answers are only noted. They depend on whether the firmware's SMM side handles lock
    // boxes, which is not a property of the driver.
    Note("lock box request %u: operation %u box %g: Communicate %r, handler status %x", i, (UINT64)gCommunicate.Calls[i].Operation,
         &gCommunicate.Calls[i].Box, gCommunicate.Calls[i].Status, gCommunicate.Calls[i].HandlerStatus);
  }
}

// Compares one record of the script table. Its fields are packed: opcode at 0, length at 2, width
// at 3, count at 7, address at 11 and the data from 19 on.
VOID CheckScriptRecord(CONST UINT8 *p, UINT32 Width, UINT64 Address, UINT32 Expected, CONST CHAR8 *What) {
  // The width is an exponent. Width 1 means 2 data bytes and a record of 19 + 2 = 21 bytes, width
  // 2 means 4 data bytes and 23. These are the two widths the callers use.
  UINT32 Unit = 1u << Width;
  UINT32 Data = Unit == 2 ? Le16(p + 19) : Le32(p + 19);
  Check(Le16(p) == 2 && p[2] == 19 + Unit && Le32(p + 3) == Width && Le32(p + 7) == 1 && Le64(p + 11) == Address &&
            Data == Expected,
        "slot5-script-record", "%s: opcode %x length %u width %u count %u address %x data %x (expected %x)", What,
        (UINT64)Le16(p), (UINT64)p[2], (UINT64)Le32(p + 3), (UINT64)Le32(p + 7), Le64(p + 11), (UINT64)Data,
        (UINT64)Expected);
}

VOID CheckSubsystemId() {
  CHIPSET_SERVICES_PROTOCOL *t = gDriver.Services;
  // A device the driver does not program. The call comes first, while the script is untouched, so
  // the checks of the table length below also show that this refusal appended nothing.
  EFI_STATUS s = t->ProgramSubsystemId(0, 2, 0, 0x8086, 0x0F22, 0x12345678);
  Check(s == EFI_UNSUPPORTED, "slot5-other-device", "8086:0F22: %r", s);
  if (gPcd.BootScriptState == 0) return;
  UINT8 *State = (UINT8 *)(UINTN)gPcd.BootScriptState;
  UINT8 Before[16];
  // A copy is needed since the driver changes the record in place.
  memcpy(Before, State, 16);
  UINT64 F = kPcieBase + (2 << 15);
  // Read before the call: the driver sets bit 0 of this register, writes the IDs and puts the
  // register back, so this value is what the third record must restore.
  UINT16 Unlock = Read16(F + 0x80);
  s = t->ProgramSubsystemId(0, 2, 0, 0x8086, 0x0F34, 0xA5A51234);
  Check(s == EFI_SUCCESS, "slot5-8086-0f34", "%r", s);
  SCRIPT_STATE st = ReadScriptState(State);
  // Locked before the call: slot 5 still reports success, but it must not append. All 16 bytes of
  // the record are compared, so even a change of the page count would show.
  if (ReadScriptState(Before).Locked) {
    Check(memcmp(Before, State, 16) == 0, "slot5-locked-script-unchanged",
          "the table was locked: no record appended (UsedLength %u, TableAddress %x)", (UINT64)st.UsedLength,
          st.TableAddress);
    return;
  }
  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)st.TableAddress;
  UINT32 Type = st.TableAddress != 0 ? MemoryTypeAt(st.TableAddress) : 0;
  // The header takes 13 bytes and the three records 21, 23 and 21, so 78 bytes are in use. The
  // table must lie below 4 GiB in ACPI NVS memory, like the record that points to it.
  Check(Table != nullptr && st.TableAddress < 0x100000000ULL && Type == EfiACPIMemoryNVS && st.PageCount == 4 &&
            st.UsedLength == 13 + 21 + 23 + 21 && st.Locked == 0,
        "slot5-script-table", "TableAddress %x (type %u) PageCount %u UsedLength %u", st.TableAddress, (UINT64)Type,
        (UINT64)st.PageCount, (UINT64)st.UsedLength);
  // The offsets used below hold only for a table of exactly this length, so with any other the
  // records are not looked at.
  if (Table == nullptr || st.UsedLength != 78) return;
  // The total length at offset 5 is still zero because the table is open. It is filled in when the
  // table is closed, which CheckReadyToLock tests.
  Check(Le16(Table) == 0xAA && Table[2] == 13 && Le32(Table + 5) == 0, "slot5-script-header", "%x %u total %u",
        (UINT64)Le16(Table), (UINT64)Table[2], (UINT64)Le32(Table + 5));
  // The first record holds what the register read right after bit 0 was set: on a window that
  // drops writes (the IDs did not stick either) that is what it read before.
  BOOLEAN WritesStick = Read32(F + 0x2C) == 0xA5A51234;
  // The records follow each other without padding: the first starts behind the 13-byte header, the
  // second at 13 + 21 = 34, the third at 34 + 23 = 57.
  CheckScriptRecord(Table + 13, 1, F + 0x80, WritesStick ? (UINT16)(Unlock | 1) : Unlock, "unlock");
  CheckScriptRecord(Table + 34, 2, F + 0x2C, Read32(F + 0x2C), "subsystem IDs");
  CheckScriptRecord(Table + 57, 1, F + 0x80, Unlock, "restore");
}

// DXE SMM ready-to-lock installed (once more) by the probe. While the driver runs: a table still
// open is closed and locked (terminator at UsedLength, total length in the header), and one already
// locked stays as it was. After the unload: nothing of the driver may run, so the record stays.
EFI_HANDLE gReadyToLockHandle;

EFI_STATUS SignalReadyToLock() {
  // A null handle makes the firmware create a new one. A protocol can be installed once per
  // handle, so on a firmware that has already signalled the lock a fresh handle is what lets the
  // second install succeed.
  gReadyToLockHandle = nullptr;
  // The install is the signal. Notifications registered for this GUID have run by the time it
  // returns to a caller at normal priority, which is why the callers read the state directly after
  // it. The null interface carries no data.
  return gBoot->InstallProtocolInterface(&gReadyToLockHandle, &gEfiDxeSmmReadyToLockProtocolGuid,
                                         EFI_NATIVE_INTERFACE, nullptr);
}

// The interface argument has to repeat the null given at the install, because the firmware matches
// handle, GUID and pointer. Removing the protocol does not trigger the notifications again.
VOID WithdrawReadyToLock() {
  gBoot->UninstallProtocolInterface(gReadyToLockHandle, &gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
}

VOID CheckReadyToLock() {
  if (gPcd.BootScriptState == 0) return;
  UINT8 *State = (UINT8 *)(UINTN)gPcd.BootScriptState;
  SCRIPT_STATE Before = ReadScriptState(State);
  // Copy of the table as it was before the signal, compared with the table afterwards. It stays
  // zero when there is no table or when it is too long for the buffer.
  UINT8 Table[256] = {};
  // Three bytes are held back for the terminator that will be written behind the records, so
  // tables up to 253 bytes are copied. For the 78 bytes left by CheckSubsystemId this takes 81.
  if (Before.TableAddress != 0 && Before.UsedLength <= sizeof(Table) - 3)
    memcpy(Table, (VOID *)(UINTN)Before.TableAddress, Before.UsedLength + 3);
  EFI_STATUS s = SignalReadyToLock();
  SCRIPT_STATE After = ReadScriptState(State);
  // The driver gets the signal a second time. It must not close the table again: a second
  // terminator or a changed length would alter what was already locked.
  if (Before.Locked) {
    Check(s == EFI_SUCCESS && After.Locked == 1 && After.UsedLength == Before.UsedLength &&
              After.TableAddress == Before.TableAddress,
          "ready-to-lock-again", "install %r: Locked %u, UsedLength %u, TableAddress %x as before", s,
          (UINT64)After.Locked, (UINT64)After.UsedLength, After.TableAddress);
  } else {
    CONST UINT8 *t = (CONST UINT8 *)(UINTN)After.TableAddress;
    // Closing leaves UsedLength alone and puts the 3-byte terminator FF 00 03 just behind it,
    // while the header's total does include it: 78 + 3 = 81. The comparison starts at 13, because
    // the header has changed through that total, and the records must be the same as before.
    BOOLEAN Closed = t != nullptr && After.UsedLength == Before.UsedLength && Before.UsedLength <= sizeof(Table) - 3 &&
                     t[After.UsedLength] == 0xFF &&
                     t[After.UsedLength + 1] == 0 && t[After.UsedLength + 2] == 3 &&
                     Le32(t + 5) == After.UsedLength + 3 && memcmp(t + 13, Table + 13, After.UsedLength - 13) == 0;
    Check(s == EFI_SUCCESS && After.Locked == 1 && Closed, "ready-to-lock-closes",
          "install %r: Locked %u, UsedLength %u, %s, header total %u", s, (UINT64)After.Locked,
          (UINT64)After.UsedLength, Closed ? "records kept, terminator behind them" : "not closed as expected",
          t != nullptr ? (UINT64)Le32(t + 5) : 0);
    // After the lock slot 5 still programs the device and reports success. The length and the
    // first terminator byte show that no record was written over the end of the closed table.
    EFI_STATUS p = gDriver.Services->ProgramSubsystemId(0, 2, 0, 0x8086, 0x0F34, 0xA5A51234);
    SCRIPT_STATE Later = ReadScriptState(State);
    Check(p == EFI_SUCCESS && Later.UsedLength == After.UsedLength && t[After.UsedLength] == 0xFF,
          "slot5-after-lock", "%r, UsedLength %u: nothing appended to the locked table", p, (UINT64)Later.UsedLength);
  }
  // Takes back the probe's own instance. CheckReadyToLockAfterUnload installs the protocol once
  // more on a new handle.
  WithdrawReadyToLock();
}

// The freed image is claimed and filled with breakpoint instructions first, so that a notification
// of the driver's left registered would trap instead of running the old code unseen.
VOID CheckReadyToLockAfterUnload() {
  if (gPcd.BootScriptState == 0) return;
  UINT8 *State = (UINT8 *)(UINTN)gPcd.BootScriptState;
  UINT8 Before[16];
  memcpy(Before, State, 16);
  // The image range need not start or end on a page boundary, so the base is rounded down and the
  // count up. Base 0x7E001000 with size 0x5800 gives (0x5800 + 0xFFF) / 0x1000 = 6 pages.
  EFI_PHYSICAL_ADDRESS Image = gDriver.Base & ~(UINT64)(EFI_PAGE_SIZE - 1);
  UINTN Pages = (UINTN)((gDriver.Base + gDriver.Size - Image + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  // AllocateAddress asks for exactly these pages. It fails when the firmware has kept them or
  // already given some away; the check then still runs, but without the trap, and its message says
  // so.
  EFI_STATUS Claimed = gBoot->AllocatePages(AllocateAddress, EfiBootServicesData, Pages, &Image);
  // 0xCC is the x86 breakpoint instruction, so a jump to any address in the old image traps at
  // once.
  if (Claimed == EFI_SUCCESS) memset((VOID *)(UINTN)Image, 0xCC, Pages * EFI_PAGE_SIZE);
  EFI_STATUS s = SignalReadyToLock();
  Check(s == EFI_SUCCESS && memcmp(Before, State, 16) == 0, "unload-ready-to-lock-quiet",
        "install %r after the unload, the freed image %s: the state record unchanged, no notification of the "
        "driver ran",
        s, Claimed == EFI_SUCCESS ? "filled with breakpoints" : "not claimable");
  WithdrawReadyToLock();
  // Given back only after the signal has been sent and withdrawn, and only if the claim worked,
  // since otherwise the pages belong to somebody else.
  if (Claimed == EFI_SUCCESS) gBoot->FreePages(Image, Pages);
}

// ---- Pointer registrations ---------------------------------------------------------------------

VOID CheckRegistrations() {
  REGISTRATIONS &r = gRegistrations;
  // The driver registers addresses of its pointer variables, and the first must be the variable
  // that holds the registration protocol itself. InImage comes before the dereference, so a stray
  // address is not followed.
  BOOLEAN First = r.RegisterCount > 0 && InImage(r.Registered[0]) &&
                  *(VOID **)r.Registered[0] == (VOID *)&r.Protocol;
  Check(First, "pointer-registration-own", "%u registrations; the first at %p holds %p (the protocol is %p)",
        r.RegisterCount, r.RegisterCount > 0 ? r.Registered[0] : nullptr,
        r.RegisterCount > 0 && InImage(r.Registered[0]) ? *(VOID **)r.Registered[0] : nullptr, (VOID *)&r.Protocol);
  UINTN Outside = 0;
  for (UINTN i = 0; i < r.RegisterCount && i < kMaxRegistrations; ++i) {
    // The low three bits must be zero because each address names an 8-byte pointer variable.
    if (!InImage(r.Registered[i]) || ((UINTN)r.Registered[i] & 7) != 0) ++Outside;
  }
  // More registrations than the array holds fail here, so the bounded loop above cannot let
  // unexamined ones pass. Nothing may have been withdrawn yet, which is why this runs before
  // CheckUnload.
  Check(r.RegisterCount <= kMaxRegistrations && Outside == 0 && r.DeregisterCount == 0 && r.UnusedSlotCalls == 0,
        "pointer-registrations", "%u addresses, %u outside the image or unaligned, %u deregistered, %u calls of slots 0/1",
        r.RegisterCount, Outside, r.DeregisterCount, r.UnusedSlotCalls);
}

// ---- Strings -----------------------------------------------------------------------------------

// The text the driver must have set for identity string 11, 12 or 13: the version data table's
// text when it fits the driver's buffer, else null (the string keeps what the package gave it).
CONST CHAR16 *IdentityText(UINT16 Id, CHAR16 (&Buffer)[kIdentityCapacity]) {
  // Offsets of the texts for strings 11, 12 and 13, indexed by Id - 11; another Id would index
  // outside the array. String 12 is read from 0xFFC42000 + 39 = 0xFFC42027.
  CONST UINT64 Offsets[] = {14, 39, 65};
  UINT64 Text = kVersionTable + Offsets[Id - 11];
  for (UINTN i = 0; i < kIdentityCapacity; ++i) {
    // The table has 8-bit characters, and the assignment widens each to UCS-2, the form the string
    // protocol uses.
    Buffer[i] = Read8(Text + i);
    if (Buffer[i] == 0) return Buffer;
  }
  // No terminator among the first 32 characters: the text does not fit. A blank flash area that
  // reads as FF ends up here too, because no byte of it is zero.
  return nullptr;
}

CONST CHAR16 *IdentityPlaceholder(UINT16 Id) {
  return Id == 11 ? IDENTITY_PLACEHOLDER_FIRMWARE_VERSION
                  : Id == 12 ? IDENTITY_PLACEHOLDER_PRODUCT : IDENTITY_PLACEHOLDER_CODE_BASE_VERSION;
}

typedef EFI_STATUS(EFIAPI *LIST_PACKAGE_LISTS)(EFI_HII_DATABASE_PROTOCOL *, UINT8, CONST EFI_GUID *, UINTN *,
                                                EFI_HII_HANDLE *);

BOOLEAN HiiListed(EFI_HII_DATABASE_PROTOCOL *Db, EFI_HII_HANDLE Handle) {
  EFI_HII_HANDLE Handles[64];
  // Size goes in as the capacity in bytes and comes back as the bytes used, so the loop divides by
  // the handle size. With more than 64 string package lists the call fails, and the handle is
  // reported as not listed.
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(((LIST_PACKAGE_LISTS)Db->ListPackageLists)(Db, EFI_HII_PACKAGE_STRINGS, nullptr, &Size, Handles)))
    return FALSE;
  for (UINTN i = 0; i < Size / sizeof(EFI_HII_HANDLE); ++i)
    if (Handles[i] == Handle) return TRUE;
  return FALSE;
}

CONST PACKAGE_LIST_CALL *RegistrationOf(CONST EFI_GUID &Guid) {
  // Bounded by the count and by the array, since the count may run past the stored entries. If a
  // GUID was registered twice, the first call is the one found.
  for (UINTN i = 0; i < gHii.CallCount && i < kMaxPackageLists; ++i)
    if (GuidEqual(gHii.Calls[i].Guid, Guid)) return &gHii.Calls[i];
  return nullptr;
}

// The bytes handed to NewPackageList: header, four string packages in the driver's language order,
// the end package; each package's strings decoded into Texts[language][id - 1].
constexpr UINTN kMaxIds = 180;
// Result of Decode. The texts point into the recorded copy of the list, so they are good only as
// long as that copy exists.
struct DECODED {
  CONST CHAR16 *Texts[4][kMaxIds];  // pointers into the recorded copy, unaligned; null: left out
  // The last ID reached in each language, with skipped IDs counted. It shows surplus strings that
  // a comparison over the expected IDs alone would not notice.
  UINT16 Count[4];
  BOOLEAN Valid;
  CHAR8 Problem[64];
};
// Shared by both lists: each Decode wipes it first, so the results for list A must be used before
// list B is decoded, as CheckRegisteredBytes does.
DECODED gDecoded;

VOID Problem(DECODED &d, CONST CHAR8 *What) {
  // Keeps the first problem only, since later ones usually follow from it. The text is cut to 63
  // characters and always ends in a zero.
  if (d.Valid) {
    UINTN n = 0;
    while (What[n] && n + 1 < sizeof(d.Problem)) { d.Problem[n] = What[n]; ++n; }
    d.Problem[n] = 0;
  }
  d.Valid = FALSE;
}

// Walks the list strictly in order and stops at the first thing that differs from the expected
// layout. Each length is tested against the enclosing one before anything behind it is read.
VOID Decode(CONST PACKAGE_LIST_CALL &Call, CONST EXPECTED_LIST &Expected, DECODED &d) {
  memset(&d, 0, sizeof(d));
  d.Valid = TRUE;
  CONST UINT8 *p = Call.Bytes;
  // The smallest possible list is the 20-byte header and the 4-byte end package.
  if (p == nullptr || Call.Length < 24) return Problem(d, "no list");
  if (Le32(p + 16) != Call.Length) return Problem(d, "PackageLength");
  UINT32 Offset = 20;
  for (UINTN Language = 0; Language < 4; ++Language) {
    if (Offset + 4 > Call.Length) return Problem(d, "list ends early");
    // A package header is one 32-bit word with the length in the lower 24 bits and the type in the
    // upper 8. The end package 0xDF000004 is type 0xDF with length 4.
    UINT32 Header = Le32(p + Offset), Length = Header & 0xFFFFFF;
    if ((Header >> 24) != EFI_HII_PACKAGE_STRINGS || Length < 0x34 || Offset + Length > Call.Length)
      return Problem(d, "not a string package");
    CONST UINT8 *Pkg = p + Offset;
    // Both the header size and the offset of the first string block must be 0x34, and the language
    // name must be string 1. The minimum length tested above keeps these reads inside the package.
    if (Le32(Pkg + 4) != 0x34 || Le32(Pkg + 8) != 0x34 || Le16(Pkg + 44) != 1) return Problem(d, "package header");
    for (UINTN i = 12; i < 44; ++i)
      if (Pkg[i] != 0) return Problem(d, "language window");
    CONST CHAR8 *Code = Expected.Languages[Language].Language;
    // The language code starts at offset 46. With five characters and the terminator it ends at 46
    // + 6 = 52 = 0x34, exactly where the blocks begin.
    for (UINTN i = 0;; ++i) {
      if (Pkg[46 + i] != (UINT8)Code[i]) return Problem(d, "language order");
      if (Code[i] == 0) break;
    }
    UINT32 b = Le32(Pkg + 8);
    // IDs are not stored with the strings; they follow from the position of the blocks. Counting
    // starts at 1, since 0 is not a valid string ID.
    UINT16 Id = 1;
    for (;;) {
      if (b >= Length) return Problem(d, "blocks run past the package");
      UINT8 Type = Pkg[b];
      if (Type == EFI_HII_SIBT_END) break;
      // A string missing in this language has no text block; the skip block moves the ID on, so
      // the following strings keep the same IDs in all languages. It takes 3 bytes, the type and a
      // 16-bit count, and the skipped entries stay null.
      if (Type == EFI_HII_SIBT_SKIP2) {
        Id = (UINT16)(Id + Le16(Pkg + b + 1));
        b += 3;
      } else if (Type == EFI_HII_SIBT_STRING_UCS2) {
        // Tested before the store, because Id - 1 indexes the fixed array of 180 entries.
        if (Id > kMaxIds) return Problem(d, "string ID too high");
        d.Texts[Language][Id - 1] = (CONST CHAR16 *)(Pkg + b + 1);
        ++Id;
        UINT32 e = b + 1;
        while (e + 1 < Length && Le16(Pkg + e) != 0) e += 2;
        // e stands on the terminator, so the next block begins 2 bytes on. For "A" in a block at
        // 0x34 the text is at 0x35, the terminator at 0x37 and the next block at 0x39.
        b = e + 2;
      } else {
        return Problem(d, "block type outside the driver's three");
      }
    }
    d.Count[Language] = (UINT16)(Id - 1);
    Offset += Length;
  }
  // After the fourth package exactly one word may be left, the end package. A fifth language or
  // trailing bytes fail here.
  if (Offset + 4 != Call.Length || Le32(p + Offset) != 0xDF000004) return Problem(d, "end package");
}

// Unaligned UCS-2 text against an aligned one.
BOOLEAN Ucs2Equal(CONST CHAR16 *Unaligned, CONST CHAR16 *Text) {
  // Read bytewise because the text inside the package follows a 1-byte block type and may lie at
  // an odd address.
  CONST UINT8 *u = (CONST UINT8 *)Unaligned;
  for (UINTN i = 0;; ++i) {
    UINT16 c = Le16(u + 2 * i);
    if (c != Text[i]) return FALSE;
    if (c == 0) return TRUE;
  }
}

VOID CheckRegisteredBytes(CONST CHAR8 *Name, CONST EFI_GUID &Guid, CONST EXPECTED_LIST &Expected, UINT32 BlobLength) {
  CONST PACKAGE_LIST_CALL *Call = RegistrationOf(Guid);
  if (!Check(Call != nullptr && Call->Bytes != nullptr, "hii-new-package-list", "list %s %g: %s", Name, &Guid,
             Call != nullptr ? "registered" : "never handed to NewPackageList"))
    return;
  // The expected length is that of the blob without its first 4 bytes, plus the 20-byte list
  // header and the 4-byte end package: 0x4027 gives 16423 - 4 + 24 = 16443. A BlobLength of 0
  // leaves the length unchecked.
  Check(Call->DriverHandle == gDriver.Handle && (BlobLength == 0 || Call->Length == BlobLength - 4 + 24),
        "hii-new-package-list", "list %s: %r, %u bytes, driver handle %s", Name, Call->Status, (UINT64)Call->Length,
        Call->DriverHandle == gDriver.Handle ? "the image handle" : "wrong");
  // Works on the bytes recorded at the driver's call, so the content can be checked even when the
  // firmware refused the list.
  Decode(*Call, Expected, gDecoded);
  if (!Check(gDecoded.Valid, "hii-package-layout", "list %s: %s", Name,
             gDecoded.Valid ? "header, en-US fr-FR zh-TW ja-JP string packages, end package" : gDecoded.Problem))
    return;
  for (UINTN l = 0; l < 4; ++l) {
    UINTN Equal = 0, Wrong = 0, FirstWrong = 0;
    for (UINT16 Id = 1; Id <= Expected.StringCount; ++Id) {
      CONST CHAR16 *Got = Id <= kMaxIds ? gDecoded.Texts[l][Id - 1] : nullptr;
      CONST CHAR16 *Want = Expected.Languages[l].Texts[Id - 1];
      // List B is recognised by the address of the expected list, so callers must pass the global
      // itself; a copy would lose the special treatment of strings 11 to 13.
      BOOLEAN Identity = &Expected == &kExpectedListB && Id >= 11 && Id <= 13;
      // The identity strings come with a product text of the build in en-US only.
      BOOLEAN ok = Identity ? (l == 0) == (Got != nullptr) : Want == nullptr ? Got == nullptr
                                                                              : Got != nullptr && Ucs2Equal(Got, Want);
      if (ok) {
        ++Equal;
      } else if (Wrong++ == 0) {
        // IDs start at 1, so a reported first wrong ID of 0 means that there was none.
        FirstWrong = Id;
      }
    }
    // The count also has to stay within the expected number. Otherwise strings appended behind the
    // last known ID would pass unnoticed.
    Check(Wrong == 0 && gDecoded.Count[l] <= Expected.StringCount, "hii-registered-strings",
          "list %s %s: %u of %u IDs as expected (first wrong %u)", Name, Expected.Languages[l].Language, Equal,
          (UINT64)Expected.StringCount, FirstWrong);
  }
}

// The firmware refuses string packages with skip blocks when it refuses a minimal list with one and
// takes the same list without it.
BOOLEAN FirmwareRefusesSkipBlocks(EFI_HII_DATABASE_PROTOCOL *Db) {
  constexpr EFI_GUID kOwnList = MakeGuid("0B9A3C5E-8D21-4F7A-B6E4-2C1D9F8A7E03");
  // A string package "en-US": string 1 "A", then with or without a skip of one ID, string "B".
  UINT8 List[20 + 0x34 + 6 + 7 + 3 + 6 + 1 + 4] = {};
  EFI_STATUS Results[2];
  // The two passes build the same list except for the skip block. Only that makes the pair
  // conclusive: whatever else the firmware might dislike would spoil both.
  for (UINTN WithSkip = 0; WithSkip < 2; ++WithSkip) {
    // The buffer is cleared for each pass, since the second layout shifts the bytes behind the
    // first string. The code below also relies on the zeros for upper bytes and terminators.
    memset(List, 0, sizeof(List));
    memcpy(List, &kOwnList, 16);
    UINT8 *Pkg = List + 20;
    UINT32 b = 0x34;
    CONST CHAR8 Code[] = "en-US";
    // sizeof includes the terminator, so the 6 bytes fill offsets 46 to 51 up to the first block
    // at 0x34.
    memcpy(Pkg + 46, Code, sizeof(Code));
    Pkg[4] = 0x34;
    Pkg[8] = 0x34;
    Pkg[44] = 1;
    Pkg[b++] = EFI_HII_SIBT_STRING_UCS2;
    Pkg[b++] = 'A';
    // Steps over the upper byte of the character and the 2-byte terminator, which are zero
    // already. The block takes 5 bytes in all.
    b += 3;
    if (WithSkip) {
      Pkg[b++] = EFI_HII_SIBT_SKIP2;
      Pkg[b++] = 1;
      b += 1;
    }
    Pkg[b++] = EFI_HII_SIBT_STRING_UCS2;
    Pkg[b++] = 'B';
    b += 3;
    Pkg[b++] = EFI_HII_SIBT_END;
    UINT32 PkgLength = b;
    // One byte is enough for the length: the package is 52 + 5 + 5 + 1 = 63 bytes long, or 66 with
    // the skip block, and the whole list 87 or 90. A longer test string would need the upper bytes
    // as well.
    Pkg[0] = (UINT8)PkgLength;
    Pkg[3] = EFI_HII_PACKAGE_STRINGS;
    UINT8 *End = Pkg + PkgLength;
    End[0] = 4;
    End[3] = EFI_HII_PACKAGE_END;
    UINT32 Total = 20 + PkgLength + 4;
    List[16] = (UINT8)Total;
    EFI_HII_HANDLE Handle = nullptr;
    Results[WithSkip] = Db->NewPackageList(Db, (EFI_HII_PACKAGE_LIST_HEADER *)List, gImage, &Handle);
    // An accepted list is removed at once. Both passes use the same GUID, and the probe's list
    // must not remain in the database next to the driver's.
    if (!EFI_ERROR(Results[WithSkip])) Db->RemovePackageList(Db, Handle);
  }
  Note("own string package: without a skip block NewPackageList gives %r, with one %r", Results[0], Results[1]);
  // If the plain list is refused as well, the cause lies elsewhere and the answer is FALSE. A
  // refusal of the driver's lists then counts as a failure and is not excused by the skip blocks.
  return Results[0] == EFI_SUCCESS && EFI_ERROR(Results[1]);
}

VOID CheckStringsReadBack(CONST CHAR8 *Name, CONST EFI_GUID &Guid, CONST EXPECTED_LIST &Expected,
                          EFI_HII_DATABASE_PROTOCOL *Db, EFI_HII_STRING_PROTOCOL *Str, BOOLEAN RefusesSkips) {
  CONST PACKAGE_LIST_CALL *Call = RegistrationOf(Guid);
  // CheckRegisteredBytes has already failed for a list that was never handed over; one failure is
  // enough.
  if (Call == nullptr) return;
  // A skip needs both: the driver's list was refused and the firmware has shown that it refuses
  // skip blocks in general. Otherwise the check below fails.
  if (EFI_ERROR(Call->Status) && RefusesSkips) {
    Skip("hii-list-in-database", "list %s: the firmware refuses string packages with skip blocks (NewPackageList %r)",
         Name, Call->Status);
    Skip("hii-strings-read-back", "list %s: not in the database", Name);
    return;
  }
  if (!Check(Call->Status == EFI_SUCCESS && Call->Handle != nullptr && HiiListed(Db, Call->Handle),
             "hii-list-in-database", "list %s: %r, handle %p", Name, Call->Status, Call->Handle))
    return;
  // Remembered only after the database has confirmed the list, so that CheckUnload searches for
  // lists that were really there.
  if (&Expected == &kExpectedListA) gDriver.ListA = Call->Handle; else gDriver.ListB = Call->Handle;

  CHAR8 Languages[64] = {};
  UINTN Size = sizeof(Languages);
  EFI_STATUS s = Str->GetLanguages(Str, Call->Handle, Languages, &Size);
  // The order counts too: the firmware reports the languages as the packages were given, en-US
  // first.
  Check(s == EFI_SUCCESS && AsciiEqual(Languages, "en-US;fr-FR;zh-TW;ja-JP"), "hii-get-languages", "list %s: %r \"%s\"",
        Name, s, Languages);

  for (UINTN l = 0; l < 4; ++l) {
    CONST CHAR8 *Language = Expected.Languages[l].Language;
    UINTN Equal = 0, Wrong = 0, FirstWrong = 0, Absent = 0;
    EFI_STATUS FirstStatus = EFI_SUCCESS, AbsentStatus = EFI_SUCCESS;
    for (UINT16 Id = 1; Id <= Expected.StringCount; ++Id) {
      CHAR16 Identity[kIdentityCapacity];
      CONST CHAR16 *Want = Expected.Languages[l].Texts[Id - 1];
      if (&Expected == &kExpectedListB && Id >= 11 && Id <= 13) {
        // The driver sets an identity text in each of the four languages, so the same text is
        // wanted in all of them. If the text does not fit, nothing was set: en-US keeps the
        // package's placeholder, and in the others the string stays absent.
        Want = IdentityText(Id, Identity);
        if (Want == nullptr && l == 0) Want = IdentityPlaceholder(Id);
      }
      CHAR16 Got[256];
      // In bytes, as GetString expects, so 512 for 256 characters. It is set anew for each ID
      // because the call overwrites it with the size used.
      UINTN GotSize = sizeof(Got);
      s = Str->GetString(Str, Language, Call->Handle, Id, Got, &GotSize, nullptr);
      // For a string that was left out, an error is the right answer; success would mean that the
      // firmware found a text the list does not contain.
      BOOLEAN ok = Want == nullptr ? EFI_ERROR(s) : s == EFI_SUCCESS && Str16Equal(Got, Want);
      // Keeps the status of the first left-out string for the report. The count goes up whether or
      // not the answer was right.
      if (Want == nullptr && Absent++ == 0) AbsentStatus = s;
      if (ok) {
        ++Equal;
      } else if (Wrong++ == 0) {
        FirstWrong = Id;
        FirstStatus = s;
      }
    }
    Check(Wrong == 0, "hii-strings-read-back",
          "list %s %s: %u of %u IDs as expected, %u of them left out (answered %r); first wrong %u (%r)", Name,
          Language, Equal, (UINT64)Expected.StringCount, Absent, AbsentStatus, FirstWrong, FirstStatus);
  }
}

// The identity strings: for each of 11, 12 and 13 whose version text fits, one SetString per
// language of list B in the list's order; none when list B was not registered.
VOID CheckIdentitySetStrings() {
  CONST PACKAGE_LIST_CALL *B = RegistrationOf(gStringPackageListBGuid);
  // A refused list has no handle to set strings in, so the loop is passed over and not a single
  // SetString call is expected.
  BOOLEAN Registered = B != nullptr && B->Status == EFI_SUCCESS;
  UINTN Next = 0;
  BOOLEAN ok = gStrings.CallCount <= kMaxSetStrings;
  UINTN Expected = 0;
  for (UINT16 Id = 11; Registered && Id <= 13; ++Id) {
    CHAR16 Text[kIdentityCapacity];
    if (IdentityText(Id, Text) == nullptr) continue;
    for (CONST EXPECTED_LANGUAGE &Language : kExpectedListB.Languages) {
      ++Expected;
      // Goes on counting when the recorded calls have run out, so the report still names the full
      // number expected, 12 when all three texts fit.
      if (Next >= gStrings.CallCount || Next >= kMaxSetStrings) {
        ok = FALSE;
        continue;
      }
      // Takes the recorded calls strictly in order; one call too many in the middle shifts the
      // rest and is seen as a mismatch.
      CONST SET_STRING_CALL &c = gStrings.Calls[Next++];
      ok &= c.List == B->Handle && c.Id == Id && AsciiEqual(c.Language, Language.Language) && c.Status == EFI_SUCCESS;
    }
  }
  // Catches surplus calls at the end, which the loop does not reach.
  ok &= gStrings.CallCount == Expected;
  Check(gStrings.Firmware != nullptr && ok, "hii-identity-set-string",
        "list B %s: %u SetString calls, %u expected from the version data table at %x",
        Registered ? "registered" : "not registered", gStrings.CallCount, Expected, kVersionTable);
}

VOID CheckStrings() {
  // The firmware's own database interface as the watch kept it, so the probe's calls go straight
  // to the firmware and do not appear among the driver's.
  EFI_HII_DATABASE_PROTOCOL *Db = gHii.Firmware;
  EFI_HII_STRING_PROTOCOL *Str = nullptr;
  gBoot->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, (VOID **)&Str);
  if (Db == nullptr || Str == nullptr) {
    Skip("hii", "the firmware has no HII database (%p) or string protocol (%p)", (VOID *)Db, (VOID *)Str);
    return;
  }
  Check(gHii.CallCount == 2, "hii-registrations", "%u NewPackageList calls", gHii.CallCount);
  // Runs first because it needs only the recorded bytes. The length is checked for list A alone;
  // list B gets 0 since its en-US identity texts come from the build.
  CheckRegisteredBytes("A", gStringPackageListAGuid, kExpectedListA, 0x4027);
  CheckRegisteredBytes("B", gStringPackageListBGuid, kExpectedListB, 0);
  CheckIdentitySetStrings();
  // Must be known before the lists are read back: it decides whether a refused list is skipped or
  // failed.
  BOOLEAN RefusesSkips = FirmwareRefusesSkipBlocks(Db);
  CheckStringsReadBack("A", gStringPackageListAGuid, kExpectedListA, Db, Str, RefusesSkips);
  CheckStringsReadBack("B", gStringPackageListBGuid, kExpectedListB, Db, Str, RefusesSkips);
}

// ---- Unload ------------------------------------------------------------------------------------

BOOLEAN Uninstalled(CONST EFI_GUID &Guid, VOID *Interface) {
  for (UINTN i = 0; i < gUninstalls.Count; ++i) {
    CONST UNINSTALL_CALL &c = gUninstalls.Calls[i];
    // A call counts only with the driver's handle, the GUID, the exact interface and a successful
    // status. Uninstalls that the unload triggers in other drivers do not match.
    if (c.Handle == gDriver.Handle && GuidEqual(c.Guid, Guid) && c.Interface == Interface && c.Status == EFI_SUCCESS)
      return TRUE;
  }
  return FALSE;
}

// Whether any handle still carries the protocol with the driver's interface.
BOOLEAN StillInstalled(CONST EFI_GUID &Guid, VOID *Interface) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // The lookup fails when no handle carries the protocol any more, which is the good case after an
  // unload.
  if (EFI_ERROR(gBoot->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return FALSE;
  BOOLEAN Found = FALSE;
  for (UINTN i = 0; i < Count; ++i) {
    VOID *p = nullptr;
    // Compares the interface pointer, since other drivers may have the same standard protocol on
    // handles of their own.
    if (gBoot->HandleProtocol(Handles[i], &Guid, &p) == EFI_SUCCESS && p == Interface) Found = TRUE;
  }
  gBoot->FreePool(Handles);
  return Found;
}

VOID CheckUnload() {
  struct PROTOCOL {
    CONST CHAR8 *Name;
    CONST EFI_GUID *Guid;
    VOID *Interface;
  };
  // The pointers were stored while the driver was loaded. From UnloadImage on they serve as values
  // to compare and must not be dereferenced.
  CONST PROTOCOL Protocols[] = {
      {"chipset services", &gChipsetServicesProtocolGuid, gDriver.Services},
      {"version", &gEfiDriverSupportedEfiVersionProtocolGuid, gDriver.Version},
      {"component name", &gEfiComponentNameProtocolGuid, gDriver.Name},
      {"component name 2", &gEfiComponentName2ProtocolGuid, gDriver.Name2},
  };
  // On for this one call only, so the uninstalls the probe makes itself are not taken for the
  // driver's.
  WatchUninstalls();
  EFI_STATUS s = gBoot->UnloadImage(gDriver.Handle);
  StopWatchingUninstalls();
  Check(s == EFI_SUCCESS, "unload-image", "%r, %u uninstall(s) watched", s, gUninstalls.Count);
  for (CONST PROTOCOL &p : Protocols) {
    BOOLEAN Called = Uninstalled(*p.Guid, p.Interface);
    BOOLEAN Left = StillInstalled(*p.Guid, p.Interface);
    // Both halves are needed. A firmware may delete the handle together with the image, and a
    // protocol the driver forgot would then look withdrawn; the recorded uninstall call is what
    // tells the two apart.
    Check(p.Interface != nullptr && Called && !Left, "unload-withdraws", "%s: uninstalled by the driver %s, %s",
          p.Name, Called ? "yes" : "no", Left ? "still installed" : "gone from the protocol database");
  }
  VOID *Located = nullptr;
  s = gBoot->LocateProtocol(&gChipsetServicesProtocolGuid, nullptr, &Located);
  Check(s == EFI_NOT_FOUND, "unload-chipset-services-gone", "LocateProtocol %r", s);

  REGISTRATIONS &r = gRegistrations;
  UINTN Kept = 0;
  for (UINTN i = 0; i < r.RegisterCount && i < kMaxRegistrations; ++i) {
    BOOLEAN Withdrawn = FALSE;
    // Looks for each registered address among the withdrawn ones, so the order of withdrawal does
    // not matter.
    for (UINTN j = 0; j < r.DeregisterCount && j < kMaxRegistrations; ++j) Withdrawn |= r.Deregistered[j] == r.Registered[i];
    if (!Withdrawn) {
      ++Kept;
      Note("pointer registration %p not withdrawn", r.Registered[i]);
    }
  }
  // Requires at least one registration, because with none the loop would find nothing kept and
  // pass without having tested anything.
  Check(r.RegisterCount > 0 && Kept == 0, "unload-pointer-registrations", "%u registered, %u deregistered, %u kept",
        r.RegisterCount, r.DeregisterCount, Kept);

  VOID *Tsc = nullptr;
  // The table belongs to the board's side, here the probe, so the driver must leave it installed
  // and in place.
  Check(CountConfigurationTables(gTscFrequencyTableGuid, &Tsc) == 1 && Tsc == gTscValue, "unload-leaves-tsc-table");
  // Asked only if both lists had been found in the database; otherwise there is no handle to look
  // for.
  if (gDriver.ListA != nullptr && gDriver.ListB != nullptr) {
    Check(HiiListed(gHii.Firmware, gDriver.ListA) && HiiListed(gHii.Firmware, gDriver.ListB),
          "unload-leaves-string-packages");
  }
}

// A driver of the probe's own that leaves a protocol on its handle at unload shows what the
// firmware does with such a handle.
VOID ShowLeftoverHandling() {
  EFI_HANDLE Leftover = nullptr;
  EFI_STATUS s = LoadImageFile(u"\\leftover.efi", &Leftover);
  // s carries the first failure of loading or starting into the check below, and without a running
  // driver there is nothing to show.
  if (!EFI_ERROR(s)) s = gBoot->StartImage(Leftover, nullptr, nullptr);
  if (!Check(s == EFI_SUCCESS, "leftover-driver-started", "%r", s)) return;
  s = gBoot->UnloadImage(Leftover);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Searches by the GUID, not by the old handle, which may no longer exist. Either result is
  // acceptable and becomes a note: it tells the reader how much the database search in CheckUnload
  // is worth on this firmware.
  EFI_STATUS l = gBoot->LocateHandleBuffer(ByProtocol, &kLeftoverProtocolGuid, nullptr, &Count, &Handles);
  Check(s == EFI_SUCCESS, "leftover-driver-unloaded", "UnloadImage %r", s);
  if (l == EFI_SUCCESS) {
    Note("after Unload the firmware keeps the image handle with the protocol left on it (%u handle): a leftover "
         "shows in the protocol database",
         Count);
    VOID *Interface = nullptr;
    // The uninstall needs the exact interface pointer, and it lives in the leftover driver's pool
    // allocation, so it is fetched from the database first.
    gBoot->HandleProtocol(Handles[0], &kLeftoverProtocolGuid, &Interface);
    gBoot->UninstallProtocolInterface(Handles[0], &kLeftoverProtocolGuid, Interface);
    gBoot->FreePool(Handles);
  } else {
    Note("after Unload the firmware deleted the image handle with the protocol left on it (%r): a leftover shows "
         "only in the uninstall calls",
         l);
  }
}

// Takes the probe's protocols out in the reverse order of their installation.
VOID CleanUp() {
  RemovePlatformSettings();
  RemovePointerRegistration();
  RemovePcdStandin();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  Note("probe on %S revision %x, UEFI %x", SystemTable->FirmwareVendor, (UINT64)SystemTable->FirmwareRevision,
       (UINT64)SystemTable->Hdr.Revision);
  // The && keeps the driver from being loaded when part of the ground is missing. In both failing
  // cases control goes on to the PCD note, CleanUp and the verdict.
  if (PrepareGround() && LoadDriver()) {
    CheckTscTable();
    CheckImageProtocols();
    CheckDriverName();
    // Settled before the slot checks, since those that reach devices look at it. The BAR scan
    // reads through the firmware's window, which is still in its place here.
    gWindow.Movable = WindowMovable();
    Note("the configuration space %s", gWindow.Movable ? "moves to the driver's 0xE0000000 for the calls that reach devices"
                                                       : "stays where the firmware put it");
    if (gDriver.Services != nullptr) {
      CheckFlashRegions();
      CheckIrqRouting();
      CheckControllerPolicy();
      CheckFunctionPolicy();
      CheckSataPortReset();
      // The boot script checks build on each other: the state after loading must be read before
      // CheckSubsystemId appends records, and these must be there before CheckReadyToLock closes
      // the table around them.
      CheckBootScriptState();
      CheckLockBoxRequestsAtLoad();
      CheckSubsystemId();
      CheckReadyToLock();
    }
    CheckRegistrations();
    CheckStrings();
    // From here on the driver is gone. Whatever calls its functions or reads its image has to come
    // earlier; the two checks that follow depend on the unload having happened.
    CheckUnload();
    CheckReadyToLockAfterUnload();
    ShowLeftoverHandling();
  }
  Note("PCD: %u requests forwarded to the firmware, %u for unlisted tokens of the driver's spaces", gPcd.Forwarded,
       gPcd.UnexpectedTokens);
  CleanUp();
  // Comes after the cleanup, so the verdict is the last thing printed and covers each check made
  // on the way.
  return Verdict("probe");
}

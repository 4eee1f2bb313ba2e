/*
 * Builds the surroundings a driver is exercised in and records how it uses them. Some protocols
 * are supplied outright (pointer registration, platform settings, PCI I/O), while others are the
 * firmware's own with a layer put in front. The watching layers call the firmware first and then
 * note the arguments and the status in the global records, so the caller gets the firmware's real
 * answer. Each install or watch call saves the handle or the original pointers that its
 * counterpart needs to undo it, so the two must be paired, install first.
 */
#include "tests/uefi/probe/ground.h"

#include <stdarg.h>

#include "platform/guids.h"
#include "platform/protocols/lock_box.h"
#include "platform/protocols/pcd.h"
#include "tests/uefi/support/checks.h"

namespace probe {

using namespace uefi_test;

PCD_STANDIN gPcd;
REGISTRATIONS gRegistrations;
UINT8 gSettings[kSettingsSize];
HII_WATCH gHii;
STRING_WATCH gStrings;
COMMUNICATE_WATCH gCommunicate;
UNINSTALL_WATCH gUninstalls;

namespace {

// ---- Configuration database -------------------------------------------------------------------

// SATA port map: port 4 owned by 0:19.0, then the all-zero end entry.
CONST UINT8 kSataPortMap[] = {0, 19, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};

// IRQ routing values, each recognisable byte for byte. The slot entries are 40 bytes: two whole
// 16-byte entries and 8 bytes that must not be copied.
CONST UINT8 kIrqTable4[12] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C};
CONST UINT8 kIrqTable2[6] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
CONST UINT8 kIrqTable1[5] = {0x11, 0x12, 0x13, 0x14, 0x15};
CONST UINT8 kIrqSlots[40] = {0x00, 0xF8, 0x60, 0xF8, 0xDE, 0x61, 0xF8, 0xDE, 0x62, 0xF8, 0xDE, 0x63, 0xF8, 0xDE,
                             0x00, 0x00, 0x00, 0x10, 0x60, 0xF8, 0xDE, 0x61, 0xF8, 0xDE, 0x62, 0xF8, 0xDE, 0x63,
                             0xF8, 0xDE, 0x01, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
CONST UINT8 kIrqRecord[8] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};

EFI_PCD_PROTOCOL mPcd;
// Null when the firmware has no such protocol; forwarded requests then get 0, null or
// EFI_NOT_FOUND from the functions below.
EFI_PCD_PROTOCOL *mFirmwarePcd;
EFI_HANDLE mPcdHandle;

// A null space is nobody's here and goes on to the firmware; testing it first also keeps GuidEqual
// from reading through null.
BOOLEAN DriverSpace(CONST EFI_GUID *Space) {
  return Space != nullptr && (GuidEqual(*Space, gSataTokenSpaceGuid) || GuidEqual(*Space, gIrqRoutingTokenSpaceGuid) ||
                              GuidEqual(*Space, gBootScriptTokenSpaceGuid));
}

// The pointer values of the driver's spaces, with their sizes; null for a token not listed.
CONST VOID *PointerToken(CONST EFI_GUID *Space, UINTN Token, UINTN *Size) {
  struct ROW {
    CONST EFI_GUID *Space;
    UINTN Token;
    CONST VOID *Value;
    UINTN Size;
  };
  CONST ROW Rows[] = {
      {&gSataTokenSpaceGuid, 0x20000021, kSataPortMap, sizeof(kSataPortMap)},
      {&gIrqRoutingTokenSpaceGuid, 0x7000000A, kIrqTable4, sizeof(kIrqTable4)},
      {&gIrqRoutingTokenSpaceGuid, 0x7000000B, kIrqSlots, sizeof(kIrqSlots)},
      {&gIrqRoutingTokenSpaceGuid, 0x7000000C, kIrqTable1, sizeof(kIrqTable1)},
      {&gIrqRoutingTokenSpaceGuid, 0x7000000D, kIrqTable2, sizeof(kIrqTable2)},
      {&gIrqRoutingTokenSpaceGuid, 0x7000000E, kIrqRecord, sizeof(kIrqRecord)},
  };
  // Space and token must both match, since a token number means something only within its space.
  for (CONST ROW &Row : Rows) {
    if (GuidEqual(*Space, *Row.Space) && Token == Row.Token) {
      *Size = Row.Size;
      return Row.Value;
    }
  }
  // *Size is left as it was, so it may be used only after a non-null return.
  return nullptr;
}

// Returns the slot itself and not its value, so that reads and writes of the two script tokens
// meet in the same variable.
UINT64 *ScriptToken(CONST EFI_GUID *Space, UINTN Token) {
  if (!GuidEqual(*Space, gBootScriptTokenSpaceGuid)) return nullptr;
  if (Token == 0x30000) return &gPcd.BootScriptState;
  if (Token == 0x30001) return &gPcd.SmramScriptState;
  return nullptr;
}

// A token of the driver's spaces that the driver does not use goes to the firmware's protocol
// like any other request: the firmware's own drivers share the boot script token space.
BOOLEAN Ours(CONST EFI_GUID *Space, UINTN Token) {
  // Needed only to call PointerToken; the value is dropped.
  UINTN Size;
  if (!DriverSpace(Space)) return FALSE;
  if (ScriptToken(Space, Token) != nullptr || PointerToken(Space, Token, &Size) != nullptr) return TRUE;
  // Reached for a driver space with an unlisted token. Token 0x30002 of the boot script space, for
  // example, is counted here and then again in Forwarded by the calling function.
  ++gPcd.UnexpectedTokens;
  return FALSE;
}

// A pointer token read as a 64-bit value gives 0, because it has no slot.
UINT64 EFIAPI PcdGet64(CONST EFI_GUID *Space, UINTN Token) {
  if (Ours(Space, Token)) {
    UINT64 *Value = ScriptToken(Space, Token);
    return Value != nullptr ? *Value : 0;
  }
  ++gPcd.Forwarded;
  return mFirmwarePcd != nullptr ? mFirmwarePcd->Get64(Space, Token) : 0;
}

// For a script token the caller gets the address of the live slot. A write through that pointer
// changes what PcdGet64 returns without being counted in Set64Calls.
VOID *EFIAPI PcdGetPtr(CONST EFI_GUID *Space, UINTN Token) {
  if (Ours(Space, Token)) {
    UINTN Size;
    UINT64 *Value = ScriptToken(Space, Token);
    return Value != nullptr ? (VOID *)Value : const_cast<VOID *>(PointerToken(Space, Token, &Size));
  }
  ++gPcd.Forwarded;
  return mFirmwarePcd != nullptr ? mFirmwarePcd->GetPtr(Space, Token) : nullptr;
}

UINTN EFIAPI PcdGetSize(CONST EFI_GUID *Space, UINTN Token) {
  if (Ours(Space, Token)) {
    // 8 is the size of a script slot. For every other token that passed Ours, PointerToken finds a
    // row and overwrites it.
    UINTN Size = 8;
    if (ScriptToken(Space, Token) == nullptr) PointerToken(Space, Token, &Size);
    return Size;
  }
  ++gPcd.Forwarded;
  return mFirmwarePcd != nullptr ? mFirmwarePcd->GetSize(Space, Token) : 0;
}

EFI_STATUS EFIAPI PcdSet64(CONST EFI_GUID *Space, UINTN Token, UINT64 Value) {
  if (Ours(Space, Token)) {
    UINT64 *Slot = ScriptToken(Space, Token);
    // The pointer tokens are constant tables, so setting one is refused and not counted.
    if (Slot == nullptr) return EFI_INVALID_PARAMETER;
    *Slot = Value;
    ++gPcd.Set64Calls;
    return EFI_SUCCESS;
  }
  ++gPcd.Forwarded;
  return mFirmwarePcd != nullptr ? mFirmwarePcd->Set64(Space, Token, Value) : EFI_NOT_FOUND;
}

// ---- Pointer registration ---------------------------------------------------------------------

EFI_STATUS EFIAPI UnusedRegistrationSlot() {
  // Stands in both slots that are not expected to be called; the count shows whether one was.
  ++gRegistrations.UnusedSlotCalls;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RegisterPointer(VOID *Address) {
  // The count goes on past the end of the array, so a value above kMaxRegistrations tells a reader
  // that the later addresses were not kept.
  if (gRegistrations.RegisterCount < kMaxRegistrations)
    gRegistrations.Registered[gRegistrations.RegisterCount] = Address;
  ++gRegistrations.RegisterCount;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeregisterPointer(VOID *Address) {
  // Kept apart from the registrations: an address that is deregistered stays in the Registered
  // list, so both histories can be compared afterwards.
  if (gRegistrations.DeregisterCount < kMaxRegistrations)
    gRegistrations.Deregistered[gRegistrations.DeregisterCount] = Address;
  ++gRegistrations.DeregisterCount;
  return EFI_SUCCESS;
}

// ---- Platform settings ------------------------------------------------------------------------

PLATFORM_SETTINGS_PROTOCOL mSettings;
EFI_HANDLE mSettingsHandle;

// ---- PCI I/O of the probe's own controllers ---------------------------------------------------

EFI_STATUS EFIAPI FakePciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                              UINTN Count, VOID *Buffer) {
  // The cast holds only as long as the PCI I/O interface is the first thing in FAKE_CONTROLLER.
  FAKE_CONTROLLER *Controller = (FAKE_CONTROLLER *)This;
  // Noted before the range check, so that a refused read shows up too.
  ++Controller->Reads;
  Controller->LastWidth = Width;
  Controller->LastOffset = Offset;
  Controller->LastCount = Count;
  // Only the first four bytes carry data, low byte first: vendor 0x1234 is stored as 0x34, 0x12.
  // The rest of the 256 bytes read as zero.
  UINT8 Header[256] = {};
  Header[0] = (UINT8)Controller->VendorId;
  Header[1] = (UINT8)(Controller->VendorId >> 8);
  Header[2] = (UINT8)Controller->DeviceId;
  Header[3] = (UINT8)(Controller->DeviceId >> 8);
  // The low two bits of the width are the power of two of the unit: width 2 (UINT32) gives 1 << 2
  // = 4 bytes.
  UINTN Unit = (UINTN)1 << (Width & 3);
  // The FIFO and fill widths lie above EfiPciIoWidthUint64 and are refused. One UINT32 at 0xFC
  // ends at 256 and is served; at 0xFE it would end at 258 and is not.
  if (Width > EfiPciIoWidthUint64 || Offset + Unit * Count > sizeof(Header)) return EFI_UNSUPPORTED;
  memcpy(Buffer, Header + Offset, Unit * Count);
  return EFI_SUCCESS;
}

// The identity bytes are rebuilt on each read, so there is nothing a write could change.
EFI_STATUS EFIAPI FakePciWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

// ---- HII database watch -----------------------------------------------------------------------

// Every member is called with the firmware's own interface as This, since the firmware finds its
// private data from that pointer; only NewPackageList and SetString are watched. The members take
// at most six pointer-sized arguments, and passing unused ones does no harm in this calling
// convention.
typedef EFI_STATUS(EFIAPI *HII_MEMBER)(VOID *This, UINTN A, UINTN B, UINTN C, UINTN D, UINTN E);
EFI_HII_DATABASE_PROTOCOL mHiiWatch;
EFI_HANDLE mHiiHandle;
EFI_HII_STRING_PROTOCOL mStringWatch;
EFI_HANDLE mStringHandle;

// Treats the interface as a plain array of function pointers, so Index is the member's position in
// the protocol structure.
EFI_STATUS Forward(VOID *Firmware, UINTN Index, UINTN A, UINTN B, UINTN C, UINTN D, UINTN E) {
  HII_MEMBER Member = ((HII_MEMBER *)Firmware)[Index];
  return Member(Firmware, A, B, C, D, E);
}
// A call through the protocol does not say which member was used, so each position gets an
// instantiation of its own with the index built in.
template <UINTN Index>
EFI_STATUS EFIAPI HiiForward(VOID *This, UINTN A, UINTN B, UINTN C, UINTN D, UINTN E) {
  return Forward(gHii.Firmware, Index, A, B, C, D, E);
}
// The same for the string protocol; it differs only in the firmware pointer it forwards to.
template <UINTN Index>
EFI_STATUS EFIAPI StringForward(VOID *This, UINTN A, UINTN B, UINTN C, UINTN D, UINTN E) {
  return Forward(gStrings.Firmware, Index, A, B, C, D, E);
}

EFI_STATUS EFIAPI WatchedSetString(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE List, EFI_STRING_ID Id,
                                   CONST CHAR8 *Language, CONST EFI_STRING String, CONST EFI_FONT_INFO *Font) {
  // Called on the firmware's interface, not on This, which is the watch and has none of the
  // firmware's private data around it.
  EFI_STATUS Status = gStrings.Firmware->SetString(gStrings.Firmware, List, Id, Language, String, Font);
  if (gStrings.CallCount < kMaxSetStrings) {
    SET_STRING_CALL &Call = gStrings.Calls[gStrings.CallCount];
    Call.List = List;
    Call.Id = Id;
    Call.Status = Status;
    // Stops one byte short of the array, so an overlong language tag is cut and the last byte is
    // left for the terminator. A null Language copies nothing.
    for (UINTN i = 0; Language != nullptr && i + 1 < sizeof(Call.Language) && Language[i]; ++i)
      Call.Language[i] = Language[i];
  }
  ++gStrings.CallCount;
  return Status;
}

EFI_STATUS EFIAPI WatchedNewPackageList(CONST EFI_HII_DATABASE_PROTOCOL *This, CONST EFI_HII_PACKAGE_LIST_HEADER *List,
                                        EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  EFI_STATUS Status = gHii.Firmware->NewPackageList(gHii.Firmware, List, DriverHandle, Handle);
  if (gHii.CallCount < kMaxPackageLists) {
    PACKAGE_LIST_CALL &Call = gHii.Calls[gHii.CallCount];
    Call.Status = Status;
    Call.DriverHandle = DriverHandle;
    // The firmware fills in the handle only on success; after a failure *Handle may hold anything.
    Call.Handle = (!EFI_ERROR(Status) && Handle != nullptr) ? *Handle : nullptr;
    if (List != nullptr) {
      Call.Guid = List->PackageListGuid;
      Call.Length = List->PackageLength;
      // The list belongs to the caller, who may free or change it after the call, so its bytes are
      // copied. If the pool is exhausted, Bytes is null while Length still tells the size.
      if (EFI_ERROR(gBoot->AllocatePool(EfiBootServicesData, Call.Length, (VOID **)&Call.Bytes))) {
        Call.Bytes = nullptr;
      } else {
        memcpy(Call.Bytes, List, Call.Length);
      }
    }
  }
  ++gHii.CallCount;
  return Status;
}

// ---- SMM communication watch ------------------------------------------------------------------

EFI_SMM_COMMUNICATION_PROTOCOL mCommunicateWatch;
EFI_HANDLE mCommunicateHandle;

// The buffer is read after the firmware's call because the handler writes its answer,
// HandlerStatus, into the same memory.
EFI_STATUS EFIAPI WatchedCommunicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *Buffer, UINTN *Size) {
  EFI_STATUS Status = gCommunicate.Firmware->Communicate(gCommunicate.Firmware, Buffer, Size);
  if (Buffer != nullptr && gCommunicate.CallCount < kMaxRequests) {
    CONST LOCK_BOX_SAVE_REQUEST *r = (CONST LOCK_BOX_SAVE_REQUEST *)Buffer;
    LOCK_BOX_CALL &Call = gCommunicate.Calls[gCommunicate.CallCount];
    Call.Operation = r->Header.Request.Operation;
    Call.Box = r->Guid;
    Call.Status = Status;
    Call.HandlerStatus = r->Header.Request.HandlerStatus;
  }
  // A call with a null buffer is counted too, but its entry is left unfilled: CallCount is also
  // the index, so the next request goes into the entry after it.
  ++gCommunicate.CallCount;
  return Status;
}

// ---- Uninstall watch --------------------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *UNINSTALL_MULTIPLE)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *UNINSTALL_ONE)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface);
// The boot services' original functions, saved by WatchUninstalls; the watching functions call
// through them and would otherwise call themselves.
UNINSTALL_MULTIPLE mFirmwareUninstallMultiple;
UNINSTALL_ONE mFirmwareUninstallOne;

// Unlike the other records, Count stops at kMaxUninstalls and the surplus goes to Dropped, so
// Count can be used directly as a loop bound over Calls. The GUID is copied, since the caller's
// may not outlive the driver's image.
VOID RecordUninstall(EFI_HANDLE Handle, CONST EFI_GUID *Guid, VOID *Interface, EFI_STATUS Status) {
  if (gUninstalls.Count >= kMaxUninstalls) {
    ++gUninstalls.Dropped;
    return;
  }
  UNINSTALL_CALL &Call = gUninstalls.Calls[gUninstalls.Count++];
  Call.Handle = Handle;
  Call.Guid = *Guid;
  Call.Interface = Interface;
  Call.Status = Status;
}

EFI_STATUS EFIAPI WatchedUninstallOne(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface) {
  EFI_STATUS Status = mFirmwareUninstallOne(Handle, Protocol, Interface);
  // RecordUninstall reads the GUID, so a call without one is only passed on. Failed uninstalls are
  // recorded as well, with their status.
  if (Protocol != nullptr) RecordUninstall(Handle, Protocol, Interface, Status);
  return Status;
}

// A variable argument list cannot be handed on to another function that takes "...", so the pairs
// are collected into arrays and the call is made anew with the matching number of arguments.
EFI_STATUS EFIAPI WatchedUninstallMultiple(EFI_HANDLE Handle, ...) {
  constexpr UINTN kPairs = 4;
  CONST EFI_GUID *Guids[kPairs];
  VOID *Interfaces[kPairs];
  UINTN Pairs = 0;
  va_list Args;
  va_start(Args, Handle);
  for (;;) {
    CONST EFI_GUID *Guid = va_arg(Args, CONST EFI_GUID *);
    // The list ends with a single null in place of a GUID; no interface follows it, so the test
    // must come before the next va_arg.
    if (Guid == nullptr) break;
    VOID *Interface = va_arg(Args, VOID *);
    if (Pairs == kPairs) {
      ++gUninstalls.Dropped;
      break;
    }
    Guids[Pairs] = Guid;
    Interfaces[Pairs++] = Interface;
  }
  va_end(Args);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  // Each form ends with the null the firmware looks for. Two pairs, for example, become four
  // arguments and the terminator.
  switch (Pairs) {
    case 0: Status = mFirmwareUninstallMultiple(Handle, nullptr); break;
    case 1: Status = mFirmwareUninstallMultiple(Handle, Guids[0], Interfaces[0], nullptr); break;
    case 2:
      Status = mFirmwareUninstallMultiple(Handle, Guids[0], Interfaces[0], Guids[1], Interfaces[1], nullptr);
      break;
    case 3:
      Status = mFirmwareUninstallMultiple(Handle, Guids[0], Interfaces[0], Guids[1], Interfaces[1], Guids[2],
                                          Interfaces[2], nullptr);
      break;
    default:
      Status = mFirmwareUninstallMultiple(Handle, Guids[0], Interfaces[0], Guids[1], Interfaces[1], Guids[2],
                                          Interfaces[2], Guids[3], Interfaces[3], nullptr);
      break;
  }
  // The firmware removes all the pairs or none, so one status holds for each of them.
  for (UINTN i = 0; i < Pairs; ++i) RecordUninstall(Handle, Guids[i], Interfaces[i], Status);
  return Status;
}

// The table's checksum covers its function pointers and is defined with its own field as zero.
// That is why the field is cleared first and the result is gathered in a local variable. It must
// run after every change to the table.
VOID UpdateBootServicesCrc() {
  gBoot->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBoot->CalculateCrc32(gBoot, gBoot->Hdr.HeaderSize, &Crc);
  gBoot->Hdr.CRC32 = Crc;
}

// The handle that carries a protocol, when exactly one does.
EFI_STATUS FindOnlyHandle(CONST EFI_GUID *Protocol, EFI_HANDLE *Handle, VOID **Interface) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBoot->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &Count, &Handles);
  // EFI_NOT_FOUND is passed on as it is; InstallPcdStandin depends on it to tell an absent
  // protocol from a real failure.
  if (EFI_ERROR(Status)) return Status;
  *Handle = Handles[0];
  gBoot->FreePool(Handles);
  // With two or more carriers, replacing one would leave users of the others unnoticed, so the
  // caller gets an error instead. *Handle has been set by then and means nothing.
  if (Count != 1) return EFI_UNSUPPORTED;
  return gBoot->HandleProtocol(*Handle, Protocol, Interface);
}

}  // namespace

// Gives the checks outside this namespace the same arrays that PcdGetPtr hands out, so that
// expected and served bytes cannot drift apart.
CONST IRQ_ROUTING_VALUES gIrqValues = {kIrqTable4, sizeof(kIrqTable4), kIrqSlots,  sizeof(kIrqSlots), kIrqTable1,
                                       sizeof(kIrqTable1), kIrqTable2, sizeof(kIrqTable2), kIrqRecord};

EFI_STATUS InstallPcdStandin() {
  EFI_HANDLE Handle = nullptr;
  VOID *Firmware = nullptr;
  EFI_STATUS Status = FindOnlyHandle(&gEfiPcdProtocolGuid, &Handle, &Firmware);
  if (Status == EFI_SUCCESS) {
    // Every member the driver does not need keeps the firmware's own: they take no This.
    mFirmwarePcd = (EFI_PCD_PROTOCOL *)Firmware;
    // Must precede the four assignments below, which it would otherwise overwrite.
    mPcd = *mFirmwarePcd;
  } else if (Status != EFI_NOT_FOUND) {
    return Status;
  }
  mPcd.Get64 = PcdGet64;
  mPcd.GetPtr = PcdGetPtr;
  mPcd.GetSize = PcdGetSize;
  mPcd.Set64 = PcdSet64;
  if (mFirmwarePcd != nullptr) {
    mPcdHandle = Handle;
    gPcd.Replaced = TRUE;
    return gBoot->ReinstallProtocolInterface(Handle, &gEfiPcdProtocolGuid, mFirmwarePcd, &mPcd);
  }
  mPcdHandle = nullptr;
  // Without a firmware protocol only the four members set above can be called; the others are
  // null.
  return gBoot->InstallProtocolInterface(&mPcdHandle, &gEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, &mPcd);
}

VOID RemovePcdStandin() {
  // Restores by the same route as the installation: the old and new interfaces change places, or
  // the protocol is taken off the handle made for it.
  if (gPcd.Replaced) {
    gBoot->ReinstallProtocolInterface(mPcdHandle, &gEfiPcdProtocolGuid, &mPcd, mFirmwarePcd);
  } else if (mPcdHandle != nullptr) {
    gBoot->UninstallProtocolInterface(mPcdHandle, &gEfiPcdProtocolGuid, &mPcd);
  }
}

EFI_STATUS InstallPointerRegistration() {
  gRegistrations.Protocol.Slot0 = (VOID *)UnusedRegistrationSlot;
  gRegistrations.Protocol.Slot1 = (VOID *)UnusedRegistrationSlot;
  gRegistrations.Protocol.Register = RegisterPointer;
  gRegistrations.Protocol.Deregister = DeregisterPointer;
  // A null handle makes the firmware create a new one, which RemovePointerRegistration needs
  // later.
  gRegistrations.Handle = nullptr;
  return gBoot->InstallProtocolInterface(&gRegistrations.Handle, &gPointerRegistrationProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gRegistrations.Protocol);
}

VOID RemovePointerRegistration() {
  gBoot->UninstallProtocolInterface(gRegistrations.Handle, &gPointerRegistrationProtocolGuid,
                                    &gRegistrations.Protocol);
}

EFI_STATUS InstallPlatformSettings() {
  mSettings.Revision = 1;
  // The protocol points at gSettings itself, so bytes changed there after the installation are
  // seen by whoever reads through it.
  mSettings.Settings = gSettings;
  mSettingsHandle = nullptr;
  return gBoot->InstallProtocolInterface(&mSettingsHandle, &gPlatformSettingsProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &mSettings);
}

VOID RemovePlatformSettings() {
  gBoot->UninstallProtocolInterface(mSettingsHandle, &gPlatformSettingsProtocolGuid, &mSettings);
}

EFI_STATUS InstallFakeController(FAKE_CONTROLLER *Controller, UINT16 VendorId, UINT16 DeviceId) {
  // Also clears the handle, so that a new one is created for each controller. The structure must
  // therefore not be one that is still installed, and it has to stay in place until
  // RemoveFakeController, because the handle database points into it. PCI I/O members other than
  // Read and Write stay null.
  memset(Controller, 0, sizeof(*Controller));
  Controller->PciIo.Pci.Read = FakePciRead;
  Controller->PciIo.Pci.Write = FakePciWrite;
  Controller->VendorId = VendorId;
  Controller->DeviceId = DeviceId;
  return gBoot->InstallProtocolInterface(&Controller->Handle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Controller->PciIo);
}

VOID RemoveFakeController(FAKE_CONTROLLER *Controller) {
  gBoot->UninstallProtocolInterface(Controller->Handle, &gEfiPciIoProtocolGuid, &Controller->PciIo);
}

EFI_STATUS WatchHii() {
  VOID *Firmware = nullptr;
  EFI_STATUS Status = FindOnlyHandle(&gEfiHiiDatabaseProtocolGuid, &mHiiHandle, &Firmware);
  if (EFI_ERROR(Status)) return Status;
  gHii.Firmware = (EFI_HII_DATABASE_PROTOCOL *)Firmware;
  // Fills the structure by position; the assertion below makes the build fail if the number of
  // members changes.
  HII_MEMBER *Members = (HII_MEMBER *)&mHiiWatch;
  static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * sizeof(VOID *));
  Members[0] = (HII_MEMBER)WatchedNewPackageList;
  // The template argument has to equal the array position, or a call would reach a different
  // firmware member.
  Members[1] = HiiForward<1>;
  Members[2] = HiiForward<2>;
  Members[3] = HiiForward<3>;
  Members[4] = HiiForward<4>;
  Members[5] = HiiForward<5>;
  Members[6] = HiiForward<6>;
  Members[7] = HiiForward<7>;
  Members[8] = HiiForward<8>;
  Members[9] = HiiForward<9>;
  Members[10] = HiiForward<10>;
  Status = gBoot->ReinstallProtocolInterface(mHiiHandle, &gEfiHiiDatabaseProtocolGuid, gHii.Firmware, &mHiiWatch);
  // A null Firmware tells StopWatchingHii that there is nothing to put back.
  if (EFI_ERROR(Status)) {
    gHii.Firmware = nullptr;
    return Status;
  }

  Status = FindOnlyHandle(&gEfiHiiStringProtocolGuid, &mStringHandle, &Firmware);
  // The database watch is already in place here and remains so, which means StopWatchingHii is
  // needed even after this error.
  if (EFI_ERROR(Status)) return Status;
  gStrings.Firmware = (EFI_HII_STRING_PROTOCOL *)Firmware;
  Members = (HII_MEMBER *)&mStringWatch;
  static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * sizeof(VOID *));
  Members[0] = StringForward<0>;
  Members[1] = StringForward<1>;
  // SetString is the third member, after NewString and GetString.
  Members[2] = (HII_MEMBER)WatchedSetString;
  Members[3] = StringForward<3>;
  Members[4] = StringForward<4>;
  Status = gBoot->ReinstallProtocolInterface(mStringHandle, &gEfiHiiStringProtocolGuid, gStrings.Firmware,
                                             &mStringWatch);
  if (EFI_ERROR(Status)) gStrings.Firmware = nullptr;
  return Status;
}

VOID StopWatchingHii() {
  // The two protocols are tested separately, so a WatchHii that got only halfway is undone
  // correctly. Firmware is not cleared, and a caller still holding the watch's pointer goes on
  // being forwarded.
  if (gHii.Firmware != nullptr)
    gBoot->ReinstallProtocolInterface(mHiiHandle, &gEfiHiiDatabaseProtocolGuid, &mHiiWatch, gHii.Firmware);
  if (gStrings.Firmware != nullptr)
    gBoot->ReinstallProtocolInterface(mStringHandle, &gEfiHiiStringProtocolGuid, &mStringWatch, gStrings.Firmware);
}

EFI_STATUS WatchCommunicate() {
  VOID *Firmware = nullptr;
  EFI_STATUS Status = FindOnlyHandle(&gEfiSmmCommunicationProtocolGuid, &mCommunicateHandle, &Firmware);
  if (EFI_ERROR(Status)) return Status;
  mCommunicateWatch.Communicate = WatchedCommunicate;
  // Set before the reinstall, since the watch can be called as soon as it is visible and forwards
  // through this pointer.
  gCommunicate.Firmware = (EFI_SMM_COMMUNICATION_PROTOCOL *)Firmware;
  Status = gBoot->ReinstallProtocolInterface(mCommunicateHandle, &gEfiSmmCommunicationProtocolGuid,
                                             gCommunicate.Firmware, &mCommunicateWatch);
  if (EFI_ERROR(Status)) gCommunicate.Firmware = nullptr;
  return Status;
}

VOID StopWatchingCommunicate() {
  if (gCommunicate.Firmware != nullptr)
    gBoot->ReinstallProtocolInterface(mCommunicateHandle, &gEfiSmmCommunicationProtocolGuid, &mCommunicateWatch,
                                      gCommunicate.Firmware);
}

// Boot services are a table and not a protocol, so the functions are replaced in place, for every
// caller in the system. A second call without StopWatchingUninstalls between them would save the
// watchers as the originals and make them call themselves without end. Starting again discards the
// earlier record.
VOID WatchUninstalls() {
  gUninstalls.Count = 0;
  gUninstalls.Dropped = 0;
  mFirmwareUninstallMultiple = (UNINSTALL_MULTIPLE)gBoot->UninstallMultipleProtocolInterfaces;
  mFirmwareUninstallOne = gBoot->UninstallProtocolInterface;
  gBoot->UninstallMultipleProtocolInterfaces = (decltype(gBoot->UninstallMultipleProtocolInterfaces))WatchedUninstallMultiple;
  gBoot->UninstallProtocolInterface = WatchedUninstallOne;
  UpdateBootServicesCrc();
}

// Must follow WatchUninstalls, which supplies the pointers, and must run before this image is
// unloaded, as the table points into its code. The record itself is kept for reading. The Remove
// functions above that uninstall a protocol go through the same table, so calls made before this
// point are recorded as well.
VOID StopWatchingUninstalls() {
  gBoot->UninstallMultipleProtocolInterfaces =
      (decltype(gBoot->UninstallMultipleProtocolInterfaces))mFirmwareUninstallMultiple;
  gBoot->UninstallProtocolInterface = mFirmwareUninstallOne;
  UpdateBootServicesCrc();
}

}  // namespace probe

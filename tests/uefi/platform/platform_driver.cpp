// The tests' platform driver: the board's part of a platform that ships tolvane.efi in its firmware
// volume. Dispatched just before the driver, it installs the TSC frequency table the driver would
// otherwise calibrate against a port nothing answers here, puts a PCD protocol that knows the
// driver's token spaces in place of the firmware's (forwarding every other request), watches each
// lock box request on its way through Communicate, and at end-of-DXE calls the driver's slot 5 for
// the 8086:0F34 controller as a board's code would. Last it installs the pointer registration
// protocol, counting what the driver hands it.
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/pcd.h"
#include "platform/protocols/platform_vendor.h"
#include "platform/protocols/pcd_tokens.h"
#include "tests/uefi/platform/platform_record.h"
#include "tests/uefi/platform/shared_record.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

namespace {

constexpr UINT64 kTscFrequency = 1600000000ULL;

TEST_PLATFORM_RECORD mRecord;
UINT64 mTscFrequency = kTscFrequency;

// ---------------------------------------------------------------------------------------------
// PCD protocol: the driver's token spaces answered here, the rest passed to the firmware's.

EFI_PCD_PROTOCOL *mFirmwarePcd;
EFI_PCD_PROTOCOL mPcd;

// The firmware keeps tokens of its own in the boot script token space (0x30004 to 0x30006): only the
// driver's two are answered here. The driver's other spaces are the board's alone.
BOOLEAN IsDriverSpace(CONST EFI_GUID *Guid, UINTN Token) {
  if (Guid == nullptr) return FALSE;
  if (GuidEqual(*Guid, gBootScriptTokenSpaceGuid)) {
    return Token == PCD_BOOT_SCRIPT_STATE || Token == PCD_BOOT_SCRIPT_SMM_STATE;
  }
  return GuidEqual(*Guid, gSataTokenSpaceGuid) || GuidEqual(*Guid, gIrqRoutingTokenSpaceGuid);
}

UINT64 *ScriptToken(CONST EFI_GUID *Guid, UINTN Token) {
  if (!GuidEqual(*Guid, gBootScriptTokenSpaceGuid)) return nullptr;
  if (Token == PCD_BOOT_SCRIPT_STATE) return &mRecord.ScriptState;
  if (Token == PCD_BOOT_SCRIPT_SMM_STATE) return &mRecord.SmmScriptState;
  return nullptr;
}

// This board has no SATA port map and no IRQ routing tables: the pointer tokens are empty.
BOOLEAN IsEmptyPointerToken(CONST EFI_GUID *Guid, UINTN Token) {
  if (GuidEqual(*Guid, gSataTokenSpaceGuid)) return Token == PCD_SATA_PORT_MAP;
  return GuidEqual(*Guid, gIrqRoutingTokenSpaceGuid) && Token >= PCD_IRQ_TABLE_DWORD && Token <= PCD_IRQ_PLATFORM_DATA;
}

VOID Unexpected(UINTN Token) {
  if (mRecord.UnexpectedTokens < TEST_PLATFORM_MAX_TOKENS) mRecord.Unexpected[mRecord.UnexpectedTokens] = (UINT32)Token;
  ++mRecord.UnexpectedTokens;
}

UINT64 Get64Of(CONST EFI_GUID *Guid, UINTN Token) {
  UINT64 *Value = ScriptToken(Guid, Token);
  if (Value != nullptr) return *Value;
  Unexpected(Token);
  return 0;
}

VOID EFIAPI PcdSetSku(UINTN SkuId) { mFirmwarePcd->SetSku(SkuId); }

UINT8 EFIAPI PcdGet8(CONST EFI_GUID *Guid, UINTN Token) {
  if (IsDriverSpace(Guid, Token)) return (UINT8)Get64Of(Guid, Token);
  return mFirmwarePcd->Get8(Guid, Token);
}
UINT16 EFIAPI PcdGet16(CONST EFI_GUID *Guid, UINTN Token) {
  if (IsDriverSpace(Guid, Token)) return (UINT16)Get64Of(Guid, Token);
  return mFirmwarePcd->Get16(Guid, Token);
}
UINT32 EFIAPI PcdGet32(CONST EFI_GUID *Guid, UINTN Token) {
  if (IsDriverSpace(Guid, Token)) return (UINT32)Get64Of(Guid, Token);
  return mFirmwarePcd->Get32(Guid, Token);
}
UINT64 EFIAPI PcdGet64(CONST EFI_GUID *Guid, UINTN Token) {
  if (IsDriverSpace(Guid, Token)) return Get64Of(Guid, Token);
  return mFirmwarePcd->Get64(Guid, Token);
}
VOID *EFIAPI PcdGetPtr(CONST EFI_GUID *Guid, UINTN Token) {
  if (!IsDriverSpace(Guid, Token)) return mFirmwarePcd->GetPtr(Guid, Token);
  if (!IsEmptyPointerToken(Guid, Token)) Unexpected(Token);
  return nullptr;
}
BOOLEAN EFIAPI PcdGetBool(CONST EFI_GUID *Guid, UINTN Token) {
  if (IsDriverSpace(Guid, Token)) return Get64Of(Guid, Token) != 0;
  return mFirmwarePcd->GetBool(Guid, Token);
}
UINTN EFIAPI PcdGetSize(CONST EFI_GUID *Guid, UINTN Token) {
  if (!IsDriverSpace(Guid, Token)) return mFirmwarePcd->GetSize(Guid, Token);
  if (ScriptToken(Guid, Token) != nullptr) return sizeof(UINT64);
  if (!IsEmptyPointerToken(Guid, Token)) Unexpected(Token);
  return 0;
}
EFI_STATUS EFIAPI PcdSet8(CONST EFI_GUID *Guid, UINTN Token, UINT8 Value) {
  if (IsDriverSpace(Guid, Token)) return Unexpected(Token), EFI_NOT_FOUND;
  return mFirmwarePcd->Set8(Guid, Token, Value);
}
EFI_STATUS EFIAPI PcdSet16(CONST EFI_GUID *Guid, UINTN Token, UINT16 Value) {
  if (IsDriverSpace(Guid, Token)) return Unexpected(Token), EFI_NOT_FOUND;
  return mFirmwarePcd->Set16(Guid, Token, Value);
}
EFI_STATUS EFIAPI PcdSet32(CONST EFI_GUID *Guid, UINTN Token, UINT32 Value) {
  if (IsDriverSpace(Guid, Token)) return Unexpected(Token), EFI_NOT_FOUND;
  return mFirmwarePcd->Set32(Guid, Token, Value);
}
EFI_STATUS EFIAPI PcdSet64(CONST EFI_GUID *Guid, UINTN Token, UINT64 Value) {
  if (!IsDriverSpace(Guid, Token)) return mFirmwarePcd->Set64(Guid, Token, Value);
  UINT64 *Slot = ScriptToken(Guid, Token);
  if (Slot == nullptr) return Unexpected(Token), EFI_NOT_FOUND;
  ++mRecord.Set64Calls;
  *Slot = Value;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PcdSetPtr(CONST EFI_GUID *Guid, UINTN Token, UINTN *Size, VOID *Buffer) {
  if (IsDriverSpace(Guid, Token)) return Unexpected(Token), EFI_NOT_FOUND;
  return mFirmwarePcd->SetPtr(Guid, Token, Size, Buffer);
}
EFI_STATUS EFIAPI PcdSetBool(CONST EFI_GUID *Guid, UINTN Token, BOOLEAN Value) {
  if (IsDriverSpace(Guid, Token)) return Unexpected(Token), EFI_NOT_FOUND;
  return mFirmwarePcd->SetBool(Guid, Token, Value);
}

EFI_STATUS ReplacePcd() {
  EFI_STATUS s = gBoot->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, (VOID **)&mFirmwarePcd);
  if (EFI_ERROR(s)) return s;
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  s = gBoot->LocateHandle(ByProtocol, &gEfiPcdProtocolGuid, nullptr, &Size, &Handle);
  if (EFI_ERROR(s)) return s;
  mPcd = *mFirmwarePcd;  // the members that are not wrapped stay the firmware's
  mPcd.SetSku = PcdSetSku;
  mPcd.Get8 = PcdGet8;
  mPcd.Get16 = PcdGet16;
  mPcd.Get32 = PcdGet32;
  mPcd.Get64 = PcdGet64;
  mPcd.GetPtr = PcdGetPtr;
  mPcd.GetBool = PcdGetBool;
  mPcd.GetSize = PcdGetSize;
  mPcd.Set8 = PcdSet8;
  mPcd.Set16 = PcdSet16;
  mPcd.Set32 = PcdSet32;
  mPcd.Set64 = PcdSet64;
  mPcd.SetPtr = PcdSetPtr;
  mPcd.SetBool = PcdSetBool;
  return gBoot->ReinstallProtocolInterface(Handle, &gEfiPcdProtocolGuid, mFirmwarePcd, &mPcd);
}

// ---------------------------------------------------------------------------------------------
// Communicate, watched: the firmware's own member is replaced in its interface, so every caller
// that locates the protocol goes through here.

EFI_SMM_COMMUNICATION_PROTOCOL *mCommunication;
EFI_STATUS(EFIAPI *mFirmwareCommunicate)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *, UINTN *);
EFI_EVENT mCommunicationEvent;
VOID *mCommunicationRegistration;

BOOLEAN ReadyToLockInstalled() {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBoot->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface));
}

__attribute__((noinline)) EFI_STATUS EFIAPI WatchedCommunicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                                 VOID *CommBuffer, UINTN *CommSize) {
  UINT64 Caller = (UINT64)(UINTN)__builtin_return_address(0);
  LOCK_BOX_COMMUNICATE_HEADER *Header = (LOCK_BOX_COMMUNICATE_HEADER *)CommBuffer;
  BOOLEAN IsLockBox = Header != nullptr && GuidEqual(Header->HeaderGuid, gLockBoxCommunicationGuid);
  TEST_LOCK_BOX_CALL *Call = nullptr;
  if (IsLockBox) {
    if (mRecord.CallCount < TEST_PLATFORM_MAX_CALLS) Call = &mRecord.Calls[mRecord.CallCount];
    ++mRecord.CallCount;
  }
  if (Call != nullptr) {
    // The request as sent, before the handler answers in the same buffer.
    LOCK_BOX_SAVE_REQUEST *Save = (LOCK_BOX_SAVE_REQUEST *)CommBuffer;
    Call->Caller = Caller;
    Call->CommBuffer = (UINT64)(UINTN)CommBuffer;
    Call->CommSize = CommSize == nullptr ? 0 : *CommSize;
    Call->MessageLength = Header->MessageLength;
    Call->Operation = Header->Request.Operation;
    Call->ParameterLength = Header->Request.ParameterLength;
    Call->Box = Save->Guid;
    if (Call->Operation == LOCK_BOX_OPERATION_UPDATE) {
      LOCK_BOX_UPDATE_REQUEST *Update = (LOCK_BOX_UPDATE_REQUEST *)CommBuffer;
      Call->Argument1 = Update->Offset;
      Call->Argument2 = Update->Buffer;
    } else {
      Call->Argument1 = Save->Buffer;  // the attributes of a set attributes request lie here too
      Call->Argument2 = Call->Operation == LOCK_BOX_OPERATION_SET_ATTRIBUTES ? 0 : Save->Length;
    }
    Call->ReadyToLock = ReadyToLockInstalled();
  }
  EFI_STATUS s = mFirmwareCommunicate(This, CommBuffer, CommSize);
  if (Call != nullptr) {
    Call->CommunicateStatus = s;
    Call->HandlerStatus = Header->Request.HandlerStatus;
    if (Call->Operation == LOCK_BOX_OPERATION_RESTORE) Call->Argument2 = ((LOCK_BOX_RESTORE_REQUEST *)CommBuffer)->Length;
  }
  return s;
}

VOID WrapCommunication() {
  if (mCommunication != nullptr) return;
  EFI_SMM_COMMUNICATION_PROTOCOL *Found = nullptr;
  if (EFI_ERROR(gBoot->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&Found)) ||
      Found == nullptr) {
    return;
  }
  mCommunication = Found;
  mFirmwareCommunicate = Found->Communicate;
  Found->Communicate = WatchedCommunicate;
  mRecord.CommunicationWrapped = TRUE;
}

VOID EFIAPI OnCommunicationInstalled(EFI_EVENT Event, VOID *Context) { WrapCommunication(); }

// ---------------------------------------------------------------------------------------------
// The driver's configuration window. On this Q35 machine PCI Express configuration space lies at
// 0xB0000000 and nothing answers at the driver's 0xE0000000, so for the slot 5 call the board moves
// the host bridge's window (PCIEXBAR, 0:0.0 offset 0x60; 64 MiB, buses 0 to 63) there and back, at
// TPL_NOTIFY so that no notification that expects the firmware's window runs in between. The
// driver then programs the real function at 0:29.0 and records what it reads back.

constexpr UINT64 kFirmwareWindow = 0xB0000000ULL;
constexpr UINT64 kDriverWindow = 0xE0000000ULL;
constexpr UINT64 kWindowSize = 64ULL << 20;
constexpr UINT32 kQ35HostBridge = 0x29C08086;  // vendor and device of 0:0.0
constexpr UINT32 kPciExBar = 0x60;
constexpr UINT64 kFunction = kDriverWindow + (29ULL << 15);  // 0:29.0

template <class T>
T Mmio(UINT64 Address) {
  return *(volatile T *)(UINTN)Address;
}
template <class T>
VOID SetMmio(UINT64 Address, T Value) {
  *(volatile T *)(UINTN)Address = Value;
}

// Only a Q35 host bridge with its window at 0xB0000000, and no memory BAR of a bus 0 function in
// the 64 MiB the window would cover.
BOOLEAN WindowMovable() {
  if (Mmio<UINT32>(kFirmwareWindow) != kQ35HostBridge) return FALSE;
  UINT32 Bar = Mmio<UINT32>(kFirmwareWindow + kPciExBar);
  if ((Bar & 1) == 0 || (Bar & 0xF0000000u) != kFirmwareWindow) return FALSE;
  for (UINT64 Function = 0; Function < 256; ++Function) {
    UINT64 F = kFirmwareWindow + (Function << 12);
    if (Mmio<UINT16>(F) == 0xFFFF) continue;
    for (UINT64 Offset = 0x10; Offset <= 0x24; Offset += 4) {
      UINT32 Low = Mmio<UINT32>(F + Offset);
      if ((Low & 1) == 0 && (Low & ~0xFu) >= kDriverWindow && (Low & ~0xFu) < kDriverWindow + kWindowSize) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

EFI_STATUS CallSlot5InDriverWindow(CHIPSET_SERVICES_PROTOCOL *Services) {
  if (!WindowMovable()) {
    return Services->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086);
  }
  EFI_TPL OldTpl = gBoot->RaiseTPL(TPL_NOTIFY);
  UINT32 Saved = Mmio<UINT32>(kFirmwareWindow + kPciExBar);
  SetMmio<UINT32>(kFirmwareWindow + kPciExBar, (UINT32)kDriverWindow | (2u << 1) | 1u);  // 64 MiB, enabled
  mRecord.WindowMoved = TRUE;
  mRecord.LockBefore = Mmio<UINT16>(kFunction + 0x80);
  SetMmio<UINT16>(kFunction + 0x80, (UINT16)(mRecord.LockBefore | 1));
  mRecord.LockOpened = Mmio<UINT16>(kFunction + 0x80);
  SetMmio<UINT16>(kFunction + 0x80, mRecord.LockBefore);
  EFI_STATUS s = Services->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086);
  mRecord.IdsAfter = Mmio<UINT32>(kFunction + 0x2C);
  mRecord.LockAfter = Mmio<UINT16>(kFunction + 0x80);
  SetMmio<UINT32>(kDriverWindow + kPciExBar, Saved);
  gBoot->RestoreTPL(OldTpl);
  return s;
}

// ---------------------------------------------------------------------------------------------
// End-of-DXE and ready-to-lock.

EFI_EVENT mEndOfDxeEvent;
EFI_EVENT mReadyToLockEvent;
VOID *mReadyToLockRegistration;

VOID Snapshot(TEST_BOOT_SCRIPT_SNAPSHOT *Out) {
  Out->Taken = TRUE;
  if (mRecord.ScriptState == 0) return;
  Out->State = *(BootScriptState *)(UINTN)mRecord.ScriptState;
  if (Out->State.TableAddress != 0) {
    Out->HeaderTableLength = ((BOOT_SCRIPT_TABLE_HEADER *)(UINTN)Out->State.TableAddress)->TableLength;
  }
}

VOID EFIAPI OnReadyToLock(EFI_EVENT Event, VOID *Context) {
  // The first run comes from the registration itself, before the protocol exists.
  if (!ReadyToLockInstalled() || mRecord.ReadyToLockSeen) return;
  mRecord.ReadyToLockSeen = TRUE;
  Snapshot(&mRecord.AtReadyToLock);
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID *Context) {
  if (mRecord.EndOfDxeSeen) return;
  mRecord.EndOfDxeSeen = TRUE;
  CHIPSET_SERVICES_PROTOCOL *Services = nullptr;
  if (EFI_ERROR(gBoot->LocateProtocol(&gChipsetServicesProtocolGuid, nullptr, (VOID **)&Services)) ||
      Services == nullptr || Services->ProgramSubsystemId == nullptr) {
    mRecord.SubsystemIdStatus = EFI_NOT_FOUND;
  } else {
    // The board's function 0:29.0, the IDs the board gives it.
    mRecord.SubsystemIdStatus = CallSlot5InDriverWindow(Services);
  }
  Snapshot(&mRecord.AtEndOfDxe);
  // Registered now, after the driver's and the firmware's own, so it runs after all of them.
  EFI_STATUS s = gBoot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToLock, nullptr, &mReadyToLockEvent);
  if (!EFI_ERROR(s)) gBoot->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, mReadyToLockEvent,
                                                   &mReadyToLockRegistration);
}

// ---------------------------------------------------------------------------------------------
// Pointer registration: counted only; nothing here moves the driver's pointers.

EFI_STATUS EFIAPI RegisterPointer(VOID *PointerAddress) {
  ++mRecord.PointerRegistrations;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DeregisterPointer(VOID *PointerAddress) {
  ++mRecord.PointerDeregistrations;
  return EFI_SUCCESS;
}

POINTER_REGISTRATION_PROTOCOL mPointerRegistration;

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  mRecord.Signature = TEST_PLATFORM_RECORD_SIGNATURE;
  mRecord.Size = sizeof(mRecord);
  mRecord.HandsSharedRecord = kHandSharedRecord;
  mRecord.SubsystemIdStatus = EFI_NOT_STARTED;
  mRecord.SharedRecordStatus = EFI_NOT_STARTED;

  mRecord.TscTableStatus = gBoot->InstallConfigurationTable(&gTscFrequencyTableGuid, &mTscFrequency);
  if (kHandSharedRecord) {
    mRecord.SharedRecordStatus = FindFirmwareScriptState(&mRecord.SharedRecord);
    mRecord.ScriptState = mRecord.SharedRecord;
  }
  mRecord.PcdStatus = ReplacePcd();

  WrapCommunication();
  if (!EFI_ERROR(gBoot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnCommunicationInstalled, nullptr,
                                    &mCommunicationEvent))) {
    gBoot->RegisterProtocolNotify(&gEfiSmmCommunicationProtocolGuid, mCommunicationEvent,
                                  &mCommunicationRegistration);
  }
  gBoot->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &gEfiEndOfDxeEventGroupGuid,
                       &mEndOfDxeEvent);

  EFI_HANDLE Handle = nullptr;
  EFI_STATUS s = gBoot->InstallProtocolInterface(&Handle, &gTestPlatformRecordGuid, EFI_NATIVE_INTERFACE, &mRecord);
  // Last, so that a driver waiting for it finds everything else of the board in place.
  mPointerRegistration.Register = RegisterPointer;
  mPointerRegistration.Deregister = DeregisterPointer;
  EFI_HANDLE RegistrationHandle = nullptr;
  mRecord.PointerRegistrationStatus = gBoot->InstallProtocolInterface(
      &RegistrationHandle, &gPointerRegistrationProtocolGuid, EFI_NATIVE_INTERFACE, &mPointerRegistration);
  Note("platform driver: TSC table %r, PCD %r, shared record %r at %x, communication %s", mRecord.TscTableStatus,
       mRecord.PcdStatus, mRecord.SharedRecordStatus, mRecord.SharedRecord,
       mRecord.CommunicationWrapped ? "watched" : "not yet there");
  return s;
}

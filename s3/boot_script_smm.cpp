// The instance that runs in SMM: what it keeps in SMRAM at its entry, its takeover of the table at
// SMM ready-to-lock, and its appends afterwards. Once its entry has returned it calls nothing
// outside SMRAM, reads each byte it needs from outside SMRAM once into SMRAM and acts on that copy,
// lets no pointer or length from outside SMRAM decide where it writes before checking it, and
// sends the script box only bytes it holds in SMRAM.
#include "base/memory.h"
#include "base/protocol_lookup.h"
#include "platform/guids.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"
#include "services/pcd_access.h"

extern "C" {

BootScriptState *mSharedScriptState;
EFI_SMRAM_DESCRIPTOR mSmramRanges[BOOT_SCRIPT_SMRAM_RANGES];
UINTN mSmramRangeCount;
BOOLEAN mTakeoverDone;
VOID *mSmmReadyToLockRegistration;

}  // extern "C"

namespace {

CONST UINT8 kTerminateRecord[kTerminateLength] = {(UINT8)BOOT_SCRIPT_OPCODE_TERMINATE, 0, (UINT8)kTerminateLength};

// Keeps the SMRAM map of the SMM access protocol. Without it nothing can be checked against SMRAM,
// and the instance takes nothing over.
VOID RecordSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = (EFI_SMM_ACCESS2_PROTOCOL *)LocateProtocolInterface(&gEfiSmmAccess2ProtocolGuid);
  if (Access == nullptr) return;
  UINTN Size = sizeof(mSmramRanges);
  if (EFI_ERROR(Access->GetCapabilities(Access, &Size, mSmramRanges)) || Size > sizeof(mSmramRanges)) return;
  mSmramRangeCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

// [Address, Address + Length) as a range that does not wrap; false when it would.
BOOLEAN RangeEnd(UINT64 Address, UINT64 Length, UINT64 *End) {
  *End = Address + Length;
  return *End >= Address;
}

// False as well when no SMRAM range is known: then nothing can be shown to lie outside it.
BOOLEAN OutsideSmram(UINT64 Address, UINT64 Length) {
  UINT64 End;
  if (mSmramRangeCount == 0 || !RangeEnd(Address, Length, &End)) return FALSE;
  for (UINTN Index = 0; Index != mSmramRangeCount; ++Index) {
    CONST EFI_SMRAM_DESCRIPTOR *Range = &mSmramRanges[Index];
    if (Address < Range->CpuStart + Range->PhysicalSize && End > Range->CpuStart) return FALSE;
  }
  return TRUE;
}

// The shared record as read once at SMM ready-to-lock, checked before anything of it is used: a
// closed table wholly outside SMRAM that holds its records and a terminate record, at the address
// the script address box was given at lock.
BOOLEAN AcceptableTakeover(CONST BootScriptState *Shared) {
  UINT64 TableSize = (UINT64)Shared->PageCount * EFI_PAGE_SIZE;
  if (Shared->Locked != 1 || Shared->TableAddress == 0 || !OutsideSmram(Shared->TableAddress, TableSize)) {
    return FALSE;
  }
  if (Shared->UsedLength < sizeof(BOOT_SCRIPT_TABLE_HEADER) || (UINT64)Shared->UsedLength + kTerminateLength > TableSize) {
    return FALSE;
  }
  UINT64 Boxed = 0;
  UINT64 BoxedLength = sizeof(Boxed);
  return LockBoxRestore(&gScriptAddressLockBoxGuid, &Boxed, &BoxedLength) == EFI_SUCCESS &&
         BoxedLength == sizeof(Boxed) && Boxed == Shared->TableAddress;
}

// Sends the header's total length to the script box from a copy on this instance's stack.
EFI_STATUS SyncHeaderLength(UINT32 TableLength) {
  return LockBoxUpdate(&gScriptLockBoxGuid, offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &TableLength,
                       sizeof(TableLength));
}

// The table memory no longer holds what this instance last wrote: it is put back as it was at lock
// from the boot-time box, and the script box gets its terminate record of lock back, so both drop
// every record added after lock. The script box is never sent bytes from the table itself.
VOID DropRecordsAddedAfterLock(BootScriptState *State) {
  UINT64 SavedLength = SavedScriptLength;
  UINT64 RestoredLength = SavedLength;
  LockBoxRestore(&gBootTimeScriptLockBoxGuid, TableOf(State), &RestoredLength);
  UINT32 TerminateAt = (UINT32)(SavedLength - kTerminateLength);
  LockBoxUpdate(&gScriptLockBoxGuid, TerminateAt, kTerminateRecord, sizeof(kTerminateRecord));
  State->UsedLength = TerminateAt;
}

}  // namespace

extern "C" {

EFI_STATUS SmmBootScriptInit(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 SharedStateAddress) {
  mSmst = Smst;
  RecordSmramRanges();
  // Without a shared record outside SMRAM there is no table to take over, and before a takeover an
  // SMM instance appends nothing: the boot-time table grows through boot services.
  if (SharedStateAddress == 0 || !OutsideSmram(SharedStateAddress, sizeof(BootScriptState))) return EFI_NOT_FOUND;
  mSharedScriptState = (BootScriptState *)(UINTN)SharedStateAddress;

  // SMM instances share one SMRAM copy through the SMM protocol database, where only SMM code can
  // put it. The copy's address in the configuration database is published for others to read, but
  // never adopted from there: whoever can write it could name any SMRAM, another driver's included.
  VOID *SmramState = nullptr;
  if (EFI_ERROR(Smst->SmmLocateProtocol(&gBootScriptSmramStateGuid, nullptr, &SmramState)) || SmramState == nullptr) {
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BootScriptState), &SmramState)) ||
        SmramState == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // A copy that later instances cannot find would have two instances append over each other.
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(Smst->SmmInstallProtocolInterface(&Handle, &gBootScriptSmramStateGuid, EFI_NATIVE_INTERFACE,
                                                    SmramState))) {
      Smst->SmmFreePool(SmramState);
      return EFI_OUT_OF_RESOURCES;
    }
    PublishState((UINT64)(UINTN)SmramState, PCD_BOOT_SCRIPT_SMM_STATE);
  }
  SmramScriptState = (BootScriptState *)SmramState;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

// The platform installs DXE SMM ready-to-lock, and the table is closed and saved there, before SMM
// ready-to-lock. A table not locked by then, or one that fails a check, is not taken over, and
// every later append of this instance is refused.
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mTakeoverDone) return EFI_SUCCESS;
  mTakeoverDone = TRUE;
  BootScriptState Shared;
  MemoryCopy(&Shared, mSharedScriptState, sizeof(Shared));
  if (!AcceptableTakeover(&Shared)) return EFI_SUCCESS;
  BootScriptState *SmramState = SmramScriptState;
  // Another SMM instance may have taken the same table over already; its copy lies in SMRAM.
  if (SmramState->TableAddress == 0) {
    MemoryCopy(SmramState, &Shared, sizeof(Shared));
  } else if (SmramState->TableAddress != Shared.TableAddress || SmramState->PageCount != Shared.PageCount) {
    return EFI_SUCCESS;
  }
  SmramState->InSmram = 1;
  SavedScriptLength = (UINT64)Shared.UsedLength + kTerminateLength;
  CurrentScriptState = SmramState;
  return EFI_SUCCESS;
}

// The table's place and size come from the SMRAM copy, checked at takeover. Of the table memory only
// the header's total length is read, once, to see whether someone else changed the table.
EFI_STATUS AppendTakenOverRecord(BootScriptState *State, BOOT_SCRIPT_RECORD_IMAGE *Record) {
  UINT32 TableLength = HeaderOf(State)->TableLength;
  if (TableLength != State->UsedLength + kTerminateLength) DropRecordsAddedAfterLock(State);

  UINT32 UsedLength = State->UsedLength;
  UINT8 Length = Record->Head.Length;
  UINT32 NewLength = UsedLength + Length + kTerminateLength;
  if ((UINT64)NewLength > (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    // Refused; the box still gets the length the table has, as after every append.
    SyncHeaderLength(UsedLength + kTerminateLength);
    return EFI_OUT_OF_RESOURCES;
  }
  // The record goes into the box with the terminate record behind it, where the terminate record
  // stood. Each step leaves the box a closed table: a refused record gets the old length back.
  MemoryCopy((UINT8 *)Record + Length, kTerminateRecord, kTerminateLength);
  if (SyncHeaderLength(NewLength) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = LockBoxUpdate(&gScriptLockBoxGuid, UsedLength, Record, (UINT64)Length + kTerminateLength);
  if (Status != EFI_SUCCESS) {
    SyncHeaderLength(UsedLength + kTerminateLength);
    return Status;
  }
  MemoryCopy(TableOf(State) + UsedLength, Record, (UINT64)Length + kTerminateLength);
  HeaderOf(State)->TableLength = NewLength;
  State->UsedLength = UsedLength + Length;
  return EFI_SUCCESS;
}
}

// The table at lock: closing it and saving it into the lock boxes at DXE SMM ready-to-lock, the
// SMM instance's takeover at SMM ready-to-lock, and keeping the script lock box in step with later
// appends.
#include "base/firmware_tables.h"
#include "base/memory.h"
#include "platform/guids.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"

namespace {

// Writes the terminate record behind the last record and the total length into the header.
VOID CloseScriptTable(BootScriptState *State) {
  if (State->TableAddress == 0) return;
  BOOT_SCRIPT_TERMINATE *Terminate = (BOOT_SCRIPT_TERMINATE *)(TableOf(State) + State->UsedLength);
  Terminate->OpCode = BOOT_SCRIPT_OPCODE_TERMINATE;
  Terminate->Length = kTerminateLength;
  HeaderOf(State)->TableLength = State->UsedLength + kTerminateLength;
}

// After lock the table no longer moves: a record goes into the pages already allocated, reserve
// included, and the table is closed behind it at once.
UINT8 *ReserveLockedRecord(BootScriptState *State, UINT8 Length) {
  if ((UINT64)State->UsedLength + Length + kTerminateLength > (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    return nullptr;
  }
  UINT8 *Record = TableOf(State) + State->UsedLength;
  State->UsedLength += Length;
  CloseScriptTable(State);
  return Record;
}

// Sends the header's total length to the script box. The handler takes the bytes from the table
// itself: a copy in this instance's locals would lie on the SMM stack, in SMRAM, which the
// handler refuses to read from.
EFI_STATUS SyncHeaderToLockBox(CONST BootScriptState *State) {
  return LockBoxUpdate(&gScriptLockBoxGuid, offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength),
                       &HeaderOf(State)->TableLength, sizeof(UINT32));
}

// Takes Record and every record behind it back out of the table, closing it there again.
VOID DropRecordsFrom(BootScriptState *State, CONST UINT8 *Record) {
  State->UsedLength = (UINT32)(Record - TableOf(State));
  CloseScriptTable(State);
}

VOID SaveScriptToLockBoxes(CONST BootScriptState *State) {
  UINT64 Length = (UINT64)State->UsedLength + kTerminateLength;
  LockBoxSave(&gScriptLockBoxGuid, TableOf(State), Length);
  LockBoxSetAttributes(&gScriptLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  LockBoxSave(&gBootTimeScriptLockBoxGuid, TableOf(State), Length);
  LockBoxSave(&gScriptAddressLockBoxGuid, &State->TableAddress, sizeof(State->TableAddress));
  LockBoxSetAttributes(&gScriptAddressLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
}

}  // namespace

extern "C" {

// Appends after takeover. If the table memory no longer holds what this instance last wrote, the
// table is first put back as it was at lock from the boot-time box, dropping what came after.
UINT8 *ReserveTakenOverRecord(BootScriptState *State, UINT8 Length) {
  // Locked before any record was appended: there is no table to append to.
  if (State->TableAddress == 0) return nullptr;

  if (HeaderOf(State)->TableLength != (UINT64)State->UsedLength + kTerminateLength) {
    UINT64 SavedLength = SavedScriptLength;
    UINT64 RestoredLength = SavedLength;
    EFI_STATUS Status = LockBoxRestore(&gBootTimeScriptLockBoxGuid, TableOf(State), &RestoredLength);
    // Without a good restore the table memory still holds the altered bytes; they must not be
    // copied over the script box, which then still holds the table as it was at lock.
    if (Status == EFI_SUCCESS && RestoredLength == SavedLength) {
      LockBoxUpdate(&gScriptLockBoxGuid, 0, TableOf(State), SavedLength);
    }
    State->UsedLength = (UINT32)(SavedLength - kTerminateLength);
  }

  UINT8 *Record = ReserveLockedRecord(State, Length);
  // Sent whether or not the record fitted. No record is empty: a memory write's head alone is 19
  // bytes.
  EFI_STATUS Status = SyncHeaderToLockBox(State);
  // The saved copy is what resume replays: a header length it did not take would leave it
  // disagreeing with its own records, and nothing would be replayed. The record goes back out.
  if (Record != nullptr && Status != EFI_SUCCESS) {
    DropRecordsFrom(State, Record);
    return nullptr;
  }
  return Record;
}

EFI_STATUS SyncRecordToLockBox(CONST UINT8 *Record) {
  // The record was reserved, so there is a record in use.
  BootScriptState *State = CurrentScriptState;
  if (State->Locked != 1 || State->InSmram != 1) return EFI_SUCCESS;
  UINT64 Offset = (UINT64)(UINTN)Record - State->TableAddress;
  // The script box never grows: only the part of the record that lies inside it is copied.
  if (Offset >= SavedScriptLength) return EFI_SUCCESS;
  EFI_STATUS Status = LockBoxUpdate(&gScriptLockBoxGuid, Offset, Record, SavedScriptLength - Offset);
  // EFI_BAD_BUFFER_SIZE: the box ends before this record (an instance that took the table over
  // after another had appended counts that one's records as saved), so nothing of it is in the
  // box to keep in step.
  if (Status == EFI_SUCCESS || Status == EFI_BAD_BUFFER_SIZE) return EFI_SUCCESS;
  // The box already holds the new total length but still its terminate record where the record
  // should begin: the record goes back out and the box gets the old length again.
  DropRecordsFrom(State, Record);
  SyncHeaderToLockBox(State);
  return Status;
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  // The notification's first run comes from its own signal, before the platform installs the protocol.
  // Only whether it is installed matters; its interface is not used.
  VOID *Interface;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) return;
  // Registered only once the shared record is in use, as is the SMM notification that runs this.
  BootScriptState *State = CurrentScriptState;
  if (State->Locked != 0) return;
  CloseScriptTable(State);
  State->Locked = 1;
  SaveScriptToLockBoxes(State);
}

EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  BootScriptState *SmramState = SmramScriptState;
  if (SmramState == nullptr || CurrentScriptState == SmramState) return EFI_SUCCESS;
  // Whichever ready-to-lock comes first closes and saves the table, once.
  OnDxeSmmReadyToLock(nullptr, nullptr);
  // Another SMM instance may have taken the table over already.
  if (SmramState->TableAddress == 0) MemoryCopy(SmramState, CurrentScriptState, sizeof(BootScriptState));
  CurrentScriptState = SmramState;
  SmramState->InSmram = 1;
  SavedScriptLength = (UINT64)SmramState->UsedLength + kTerminateLength;
  return EFI_SUCCESS;
}

VOID BootScriptUnload(VOID) {
  if (mDxeSmmReadyToLockEvent != nullptr) {
    mBootServices->CloseEvent(mDxeSmmReadyToLockEvent);
    mDxeSmmReadyToLockEvent = nullptr;
  }
  // Only an SMM instance registers, through mSmst. A null function unhooks the registration.
  if (mSmmReadyToLockRegistration != nullptr) {
    mSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, nullptr, &mSmmReadyToLockRegistration);
    mSmmReadyToLockRegistration = nullptr;
  }
}
}

// Creating the shared state record, and appending records to the table.
#include "base/firmware_tables.h"
#include "base/memory.h"
#include "base/protocol_lookup.h"
#include "base/protocol_notification.h"
#include "platform/guids.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"
#include "services/pcd_access.h"

extern "C" {

volatile CONST UINT16 ScriptReservePages = TOLVANE_SCRIPT_RESERVE_PAGES;

BootScriptState *CurrentScriptState;
BootScriptState *SmramScriptState;
UINT64 SavedScriptLength;
EFI_EVENT mDxeSmmReadyToLockEvent;
VOID *mDxeSmmReadyToLockRegistration;

}  // extern "C"

namespace {

EFI_STATUS AllocateNvsPages(EFI_BOOT_SERVICES *BootServices, UINTN Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = BOOT_SCRIPT_HIGHEST_ADDRESS;
  return BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, Address);
}

UINT64 PagesFor(UINT64 Bytes) { return (Bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Looks the SMM system table up when this copy of the driver runs inside SMM; null otherwise.
EFI_SMM_SYSTEM_TABLE2 *LocateSmst() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = (EFI_SMM_BASE2_PROTOCOL *)LocateProtocolInterface(&gEfiSmmBase2ProtocolGuid);
  if (SmmBase == nullptr) return nullptr;
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram) return nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst))) return nullptr;
  return Smst;
}

// Puts the table into Pages fresh pages: a new table gets its header there, an existing one is
// copied over and its old pages are freed. On failure the table and the record stay as they were.
BOOLEAN PlaceTable(BootScriptState *State, UINT16 Pages) {
  // Read once for both calls, so it can stay in a register across the copy.
  EFI_BOOT_SERVICES *BootServices = mBootServices;
  EFI_PHYSICAL_ADDRESS Table;
  if (EFI_ERROR(AllocateNvsPages(BootServices, Pages, &Table))) return FALSE;
  if (State->TableAddress == 0) {
    BOOT_SCRIPT_TABLE_HEADER *Header = (BOOT_SCRIPT_TABLE_HEADER *)(UINTN)Table;
    MemoryZero(Header, sizeof(*Header));
    Header->OpCode = BOOT_SCRIPT_OPCODE_TABLE_HEADER;
    Header->Length = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    State->UsedLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
  } else {
    MemoryCopy((VOID *)(UINTN)Table, TableOf(State), State->UsedLength);
    BootServices->FreePages(State->TableAddress, State->PageCount);
  }
  State->TableAddress = Table;
  State->PageCount = Pages;
  return TRUE;
}

}  // namespace

extern "C" {

// Zeroed before it is published, so a driver that finds the address never reads stale bytes.
BootScriptState *PublishState(UINT64 Address, UINTN Token) {
  MemoryZero((VOID *)(UINTN)Address, sizeof(BootScriptState));
  PcdSet64(&gBootScriptTokenSpaceGuid, Token, Address);
  return (BootScriptState *)(UINTN)Address;
}

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 StateAddress = PcdGet64(&gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE);
  // An instance in SMM neither creates the shared record nor closes the table: both belong to boot
  // services, which its code must not call once its entry has returned.
  EFI_SMM_SYSTEM_TABLE2 *Smst = LocateSmst();
  if (Smst != nullptr) return SmmBootScriptInit(Smst, StateAddress);

  if (StateAddress != 0) {
    CurrentScriptState = (BootScriptState *)(UINTN)StateAddress;
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Page;
  if (EFI_ERROR(AllocateNvsPages(mBootServices, 1, &Page))) return EFI_OUT_OF_RESOURCES;
  // The record is in use before the notification exists: its first run, inside
  // CreateProtocolNotification, closes and saves at once when ready-to-lock was installed before
  // this driver loaded (a driver started from the shell, a load option or an option ROM).
  CurrentScriptState = PublishState(Page, PCD_BOOT_SCRIPT_STATE);
  // Only the creator of the shared record closes and saves the table at lock.
  mDxeSmmReadyToLockEvent = CreateProtocolNotification(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                                       OnDxeSmmReadyToLock, nullptr, &mDxeSmmReadyToLockRegistration);
  // Without the notification nobody would close and save the table at lock, and every record
  // appended during this boot would be lost on resume unseen: the table is closed now, so that
  // appends are refused instead.
  if (mDxeSmmReadyToLockEvent == nullptr) LockScriptTable(CurrentScriptState);
  return EFI_SUCCESS;
}

UINT8 *ReserveBootTimeRecord(BootScriptState *State, UINT8 Length) {
  UINT16 Reserve = ScriptReservePages;
  if (State->TableAddress == 0 && !PlaceTable(State, (UINT16)(Reserve + BOOT_SCRIPT_GROWTH_PAGES))) return nullptr;
  // Pages the table must have: those that the records and a terminate record behind them fill,
  // and the reserve kept free for appends after lock.
  UINT64 Needed = Reserve + PagesFor((UINT64)State->UsedLength + Length + kTerminateLength);
  if (State->PageCount < Needed) {
    UINT64 Grown = (UINT64)State->PageCount + BOOT_SCRIPT_GROWTH_PAGES;
    // A page count past 16 bits cannot be recorded; refused like a failed allocation.
    if (Grown > BOOT_SCRIPT_MAXIMUM_PAGES || Grown < Needed || !PlaceTable(State, (UINT16)Grown)) return nullptr;
  }
  UINT8 *Record = TableOf(State) + State->UsedLength;
  State->UsedLength += Length;
  return Record;
}

EFI_STATUS BootScriptWriteMemory(UINT32 Width, UINT64 Address, UINT64 Count, CONST VOID *Buffer) {
  UINT64 Unit = 1ULL << (Width & 3);
  // The record length is one byte: a longer request would overrun its reservation. Divided, so no
  // 64-bit count can overflow the product.
  if (Count > BOOT_SCRIPT_MAXIMUM_DATA_LENGTH / Unit) return EFI_INVALID_PARAMETER;
  UINT64 DataLength = Unit * Count;
  UINT8 Length = (UINT8)(sizeof(BOOT_SCRIPT_MEMORY_WRITE) + DataLength);

  // Built whole before anything is reserved: after takeover the script box is sent this copy, so
  // what the box holds never depends on memory outside SMRAM.
  BOOT_SCRIPT_RECORD_IMAGE Record;
  Record.Head.OpCode = BOOT_SCRIPT_OPCODE_MEMORY_WRITE;
  Record.Head.Length = Length;
  Record.Head.Width = Width;
  Record.Head.Count = (UINT32)Count;
  Record.Head.Address = Address;
  MemoryCopy(Record.Data, Buffer, DataLength);

  BootScriptState *State = CurrentScriptState;
  if (State == nullptr) return EFI_OUT_OF_RESOURCES;
  if (State->Locked == 0) {
    UINT8 *Reserved = ReserveBootTimeRecord(State, Length);
    if (Reserved == nullptr) return EFI_OUT_OF_RESOURCES;
    MemoryCopy(Reserved, &Record, Length);
    return EFI_SUCCESS;
  }
  // After lock only the SMM instance that took the table over appends, to its SMRAM copy.
  if (State != SmramScriptState) return EFI_OUT_OF_RESOURCES;
  return AppendTakenOverRecord(State, &Record);
}
}

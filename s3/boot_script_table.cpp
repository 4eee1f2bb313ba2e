// Creating the shared state record, reserving and closing records in the table.
#include "base/firmware_tables.h"
#include "base/memory.h"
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
EFI_SMM_SYSTEM_TABLE2 *mSmst;
VOID *mSmmReadyToLockRegistration;

}  // extern "C"

namespace {

constexpr UINT32 kTerminateLength = sizeof(BOOT_SCRIPT_TERMINATE);

EFI_STATUS AllocateNvsPages(UINTN Pages, EFI_PHYSICAL_ADDRESS *Address) {
  *Address = BOOT_SCRIPT_HIGHEST_ADDRESS;
  return mBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, Pages, Address);
}

UINT8 *TableOf(CONST BootScriptState *State) { return (UINT8 *)(UINTN)State->TableAddress; }

UINT64 UsableBytes(UINT16 PageCount) {
  UINT16 Reserve = ScriptReservePages;
  return PageCount > Reserve ? (UINT64)(PageCount - Reserve) * EFI_PAGE_SIZE : 0;
}

// Looks the SMM system table up when this copy of the driver runs inside SMM; null otherwise.
EFI_SMM_SYSTEM_TABLE2 *LocateSmst() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase)) ||
      SmmBase == nullptr) {
    return nullptr;
  }
  BOOLEAN InSmram = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) || !InSmram) return nullptr;
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst))) return nullptr;
  return Smst;
}

}  // namespace

extern "C" {

// Defined with the lock box side of the table.
UINT8 *ReserveTakenOverRecord(UINT8 Length);

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT64 StateAddress = PcdGet64(&gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE);
  if (StateAddress == 0) {
    EFI_PHYSICAL_ADDRESS Page;
    if (EFI_ERROR(AllocateNvsPages(1, &Page))) return EFI_OUT_OF_RESOURCES;
    // Zeroed before it is published, so a driver that finds the address never reads stale bytes.
    MemoryZero((VOID *)(UINTN)Page, sizeof(BootScriptState));
    PcdSet64(&gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE, Page);
    // The record is in use before the notification exists: its first run, inside
    // CreateProtocolNotification, closes and saves at once when ready-to-lock was installed before
    // this driver loaded (a driver started from the shell, a load option or an option ROM).
    CurrentScriptState = (BootScriptState *)(UINTN)Page;
    // Only the creator of the shared record closes and saves the table at lock.
    mDxeSmmReadyToLockEvent = CreateProtocolNotification(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK,
                                                         OnDxeSmmReadyToLock, nullptr,
                                                         &mDxeSmmReadyToLockRegistration);
    StateAddress = Page;
  }
  CurrentScriptState = (BootScriptState *)(UINTN)StateAddress;

  EFI_SMM_SYSTEM_TABLE2 *Smst = LocateSmst();
  if (Smst == nullptr) return EFI_SUCCESS;
  mSmst = Smst;

  UINT64 SmramAddress = PcdGet64(&gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE);
  if (SmramAddress == 0) {
    VOID *Block = nullptr;
    if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(BootScriptState), &Block)) ||
        Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    MemoryZero(Block, sizeof(BootScriptState));
    PcdSet64(&gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE, (UINT64)(UINTN)Block);
    SmramAddress = (UINT64)(UINTN)Block;
  }
  SmramScriptState = (BootScriptState *)(UINTN)SmramAddress;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock,
                                  &mSmmReadyToLockRegistration);
  return EFI_SUCCESS;
}

EFI_STATUS BootScriptWriteMemory(UINT32 Width, UINT64 Address, UINT64 Count, CONST VOID *Buffer) {
  UINT64 Unit = 1ULL << (Width & 3);
  // The record length is one byte: a longer request would overrun its reservation. Divided, so no
  // 64-bit count can overflow the product.
  if (Count > BOOT_SCRIPT_MAXIMUM_DATA_LENGTH / Unit) return EFI_INVALID_PARAMETER;
  UINT64 DataLength = Unit * Count;
  UINT8 Length = (UINT8)(sizeof(BOOT_SCRIPT_MEMORY_WRITE) + DataLength);

  UINT8 *Record = ReserveRecord(Length);
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;

  BOOT_SCRIPT_MEMORY_WRITE Head;
  Head.OpCode = BOOT_SCRIPT_OPCODE_MEMORY_WRITE;
  Head.Length = Length;
  Head.Width = Width;
  Head.Count = (UINT32)Count;
  Head.Address = Address;
  MemoryCopy(Record, &Head, sizeof(Head));
  MemoryCopy(Record + sizeof(Head), Buffer, DataLength);
  return SyncRecordToLockBox(Record);
}

UINT8 *ReserveRecord(UINT8 Length) {
  BootScriptState *State = CurrentScriptState;
  if (State == nullptr) return nullptr;
  if (State->Locked == 0) return ReserveBootTimeRecord(Length);
  // After lock only an SMM instance appends.
  if (State->InSmram == 0) return nullptr;
  return ReserveTakenOverRecord(Length);
}

UINT8 *ReserveBootTimeRecord(UINT8 Length) {
  BootScriptState *State = CurrentScriptState;
  if (State->TableAddress == 0) {
    UINT16 Pages = (UINT16)(ScriptReservePages + BOOT_SCRIPT_GROWTH_PAGES);
    EFI_PHYSICAL_ADDRESS Table;
    if (EFI_ERROR(AllocateNvsPages(Pages, &Table))) return nullptr;
    BOOT_SCRIPT_TABLE_HEADER Header;
    MemoryZero(&Header, sizeof(Header));
    Header.OpCode = BOOT_SCRIPT_OPCODE_TABLE_HEADER;
    Header.Length = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    MemoryCopy((VOID *)(UINTN)Table, &Header, sizeof(Header));
    State->UsedLength = sizeof(BOOT_SCRIPT_TABLE_HEADER);
    State->TableAddress = Table;
    State->PageCount = Pages;
  }

  UINT64 Needed = (UINT64)State->UsedLength + Length + kTerminateLength;
  if (UsableBytes(State->PageCount) < Needed) {
    UINT64 Grown = (UINT64)State->PageCount + BOOT_SCRIPT_GROWTH_PAGES;
    // A page count past 16 bits cannot be recorded; refused like a failed allocation.
    if (Grown > BOOT_SCRIPT_MAXIMUM_PAGES || UsableBytes((UINT16)Grown) < Needed) return nullptr;
    EFI_PHYSICAL_ADDRESS Table;
    if (EFI_ERROR(AllocateNvsPages(Grown, &Table))) return nullptr;
    MemoryCopy((VOID *)(UINTN)Table, TableOf(State), State->UsedLength);
    mBootServices->FreePages(State->TableAddress, State->PageCount);
    State->TableAddress = Table;
    State->PageCount = (UINT16)Grown;
  }

  UINT8 *Record = TableOf(State) + State->UsedLength;
  State->UsedLength += Length;
  return Record;
}

UINT8 *ReserveLockedRecord(UINT8 Length) {
  BootScriptState *State = CurrentScriptState;
  if ((UINT64)State->UsedLength + Length + kTerminateLength > (UINT64)State->PageCount * EFI_PAGE_SIZE) {
    return nullptr;
  }
  UINT8 *Record = TableOf(State) + State->UsedLength;
  State->UsedLength += Length;
  CloseScriptTable();
  return Record;
}

UINT8 *CloseScriptTable(VOID) {
  BootScriptState *State = CurrentScriptState;
  if (State == nullptr || State->TableAddress == 0) return nullptr;
  UINT8 *Table = TableOf(State);
  BOOT_SCRIPT_TERMINATE Terminate = {BOOT_SCRIPT_OPCODE_TERMINATE, sizeof(BOOT_SCRIPT_TERMINATE)};
  MemoryCopy(Table + State->UsedLength, &Terminate, sizeof(Terminate));
  UINT32 TableLength = State->UsedLength + kTerminateLength;
  MemoryCopy(Table + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &TableLength, sizeof(TableLength));
  return Table;
}
}

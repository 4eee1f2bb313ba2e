// The S3 boot script table: memory-write records that the platform's resume path replays, kept in
// ACPI NVS memory and shared by every driver that links this component through the state record
// published in the configuration database. At DXE SMM ready-to-lock the table is closed and saved
// into lock boxes; an instance loaded in SMM takes it over at SMM ready-to-lock and keeps the
// saved copy in step with what it appends afterwards.
#pragma once

#include "platform/protocols/boot_script.h"
#include "platform/protocols/smm.h"
#include "platform/protocols/pcd_tokens.h"

// Pages at the end of the table that appends during boot leave free for records added after lock.
#ifndef TOLVANE_SCRIPT_RESERVE_PAGES
#define TOLVANE_SCRIPT_RESERVE_PAGES 2
#endif

#define BOOT_SCRIPT_GROWTH_PAGES 2u
#define BOOT_SCRIPT_MAXIMUM_PAGES 0xFFFFu  // PageCount is 16 bits wide
#define BOOT_SCRIPT_HIGHEST_ADDRESS 0xFFFFFFFFULL

// The terminate record that closes the table behind its last record.
inline constexpr UINT32 kTerminateLength = sizeof(BOOT_SCRIPT_TERMINATE);

// The table of a state record, as bytes and by its header.
inline UINT8 *TableOf(CONST BootScriptState *State) { return (UINT8 *)(UINTN)State->TableAddress; }
inline BOOT_SCRIPT_TABLE_HEADER *HeaderOf(CONST BootScriptState *State) {
  return (BOOT_SCRIPT_TABLE_HEADER *)(UINTN)State->TableAddress;
}

// A memory-write record as it is built before it is appended: its head, its data, and room for
// the terminate record that follows it once the table is closed behind it.
#pragma pack(push, 1)
struct BOOT_SCRIPT_RECORD_IMAGE {
  BOOT_SCRIPT_MEMORY_WRITE Head;
  UINT8 Data[BOOT_SCRIPT_MAXIMUM_DATA_LENGTH + kTerminateLength];
};
#pragma pack(pop)
static_assert(offsetof(BOOT_SCRIPT_RECORD_IMAGE, Data) == sizeof(BOOT_SCRIPT_MEMORY_WRITE));

// SMRAM ranges an SMM instance keeps from its entry: what it takes over is checked against them.
#define BOOT_SCRIPT_SMRAM_RANGES 8u

extern "C" {
extern volatile CONST UINT16 ScriptReservePages;  // a build-time setting, read at run time

// The record in use: the shared record; in an SMM instance none until its takeover, then the SMRAM
// copy. Null when there is no record to append to.
extern BootScriptState *CurrentScriptState;
extern BootScriptState *SmramScriptState;    // null outside SMM
extern UINT64 SavedScriptLength;             // bytes of the table as closed at lock, set at takeover
extern EFI_EVENT mDxeSmmReadyToLockEvent;     // held only by the driver that created the shared record
extern VOID *mDxeSmmReadyToLockRegistration;
extern VOID *mSmmReadyToLockRegistration;
// Kept in SMRAM by an SMM instance from its entry: the shared record's address, the SMRAM ranges,
// and whether its takeover has run.
extern BootScriptState *mSharedScriptState;
extern EFI_SMRAM_DESCRIPTOR mSmramRanges[BOOT_SCRIPT_SMRAM_RANGES];
extern UINTN mSmramRangeCount;
extern BOOLEAN mTakeoverDone;

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Zeroes the 16-byte record at Address and publishes the address as configuration entry Token.
BootScriptState *PublishState(UINT64 Address, UINTN Token);
// The part of BootScriptInit that an instance running in SMM does instead of creating or closing
// the shared table: everything its later notification and appends need, kept in SMRAM.
EFI_STATUS SmmBootScriptInit(EFI_SMM_SYSTEM_TABLE2 *Smst, UINT64 SharedStateAddress);
// Closes what the firmware would otherwise call into once the image is gone; the driver that created
// the shared record also closes and saves an open table, since no one else would at lock.
VOID BootScriptUnload(VOID);
// Closes the table of State and saves it into the lock boxes, once: later calls change nothing.
VOID LockScriptTable(BootScriptState *State);

// Appends one memory-write record holding unit size x Count bytes from Buffer, copied now.
// EFI_INVALID_PARAMETER when the data would exceed 236 bytes; EFI_OUT_OF_RESOURCES when no room
// could be reserved or, after takeover, the script box refused the new length; the script box's
// status when it refused the record. Nothing is kept in any of these cases.
EFI_STATUS BootScriptWriteMemory(UINT32 Width, UINT64 Address, UINT64 Count, CONST VOID *Buffer);

// Room for a record in the open table of State, creating or growing the table as needed.
UINT8 *ReserveBootTimeRecord(BootScriptState *State, UINT8 Length);
// Appends Record in the table an SMM instance took over, and keeps the script box in step, from
// the copies this instance holds in SMRAM.
EFI_STATUS AppendTakenOverRecord(BootScriptState *State, BOOT_SCRIPT_RECORD_IMAGE *Record);
// Writes the terminate record behind the last record and the total length into the header.
VOID CloseScriptTable(BootScriptState *State);

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
}

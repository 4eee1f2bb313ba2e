// The S3 boot script table: memory-write records that the platform's resume path replays, kept in
// ACPI NVS memory and shared by every driver that links this component through the state record
// published in the configuration database. At DXE SMM ready-to-lock the table is closed and saved
// into lock boxes; an instance loaded in SMM takes it over at SMM ready-to-lock and keeps the
// saved copy in step with what it appends afterwards.
#pragma once

#include "platform/protocols/boot_script.h"
#include "platform/protocols/smm.h"
#include "services/pcd_tokens.h"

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

extern "C" {
extern volatile CONST UINT16 ScriptReservePages;  // a build-time setting, read at run time

extern BootScriptState *CurrentScriptState;  // the shared record, or the SMRAM copy after takeover
extern BootScriptState *SmramScriptState;    // null outside SMM
extern UINT64 SavedScriptLength;             // bytes in the script lock box, set at takeover
extern EFI_EVENT mDxeSmmReadyToLockEvent;     // held only by the driver that created the shared record
extern VOID *mDxeSmmReadyToLockRegistration;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;  // null outside SMM
extern VOID *mSmmReadyToLockRegistration;

EFI_STATUS BootScriptInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Closes what the firmware would otherwise call into once the image is gone.
VOID BootScriptUnload(VOID);

// Appends one memory-write record holding unit size x Count bytes from Buffer, copied now.
// EFI_INVALID_PARAMETER when the data would exceed 236 bytes; EFI_OUT_OF_RESOURCES when no room
// could be reserved or, after takeover, the script box refused the new length; the script box's
// status when it refused the record's first bytes. Nothing is written in any of these cases.
EFI_STATUS BootScriptWriteMemory(UINT32 Width, UINT64 Address, UINT64 Count, CONST VOID *Buffer);

// Room for a record in the table of State, the record in use: while the table is open, creating
// or growing it as needed; or after lock, once an SMM instance has taken the table over.
UINT8 *ReserveBootTimeRecord(BootScriptState *State, UINT8 Length);
UINT8 *ReserveTakenOverRecord(BootScriptState *State, UINT8 Length);
// Keeps the script box in step with a record appended after takeover; on a refused update the
// record is taken back out of the table and the refusal returned.
EFI_STATUS SyncRecordToLockBox(CONST UINT8 *Record);

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
}

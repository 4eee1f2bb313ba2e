// Lock box client: save, update, restore and set attributes of lock boxes kept by the SMM lock box
// handler, each request one synchronous call of the handler: through SMM communication from
// outside SMM, through the SMM system table's SmiManage from an instance that runs in SMM.
#pragma once

#include "platform/protocols/lock_box.h"
#include "platform/protocols/smm.h"

extern "C" {
// Set by the entry of an instance that runs in SMM, null elsewhere. Once SMM code's entry has
// returned, nothing outside SMRAM may be called: its requests go to the handler directly, with the
// request on its own stack, in SMRAM.
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;

// Each returns EFI_INVALID_PARAMETER for refused arguments (nothing is sent), EFI_NOT_STARTED
// outside SMM without the SMM communication protocol, and otherwise the status the handler stored
// in the request (LOCK_BOX_STATUS_UNANSWERED when it stored none).
EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINT64 Length);
EFI_STATUS LockBoxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes);
EFI_STATUS LockBoxUpdate(CONST EFI_GUID *Guid, UINT64 Offset, CONST VOID *Buffer, UINT64 Length);
// Buffer and Length are both given or both null; null restores the box to where it was saved from.
// The length the handler reports is stored through Length.
EFI_STATUS LockBoxRestore(CONST EFI_GUID *Guid, VOID *Buffer, UINT64 *Length);
}

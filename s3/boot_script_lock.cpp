// The table at lock: closing it and saving it into the lock boxes at DXE SMM ready-to-lock.
#include "base/firmware_tables.h"
#include "base/memory.h"
#include "platform/guids.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"

namespace {

// The script box holds the table's whole pages, not only the records closed at lock: records that
// an SMM instance appends after lock go into the same pages, and every byte resume replays must be
// inside the box, written there from the instance's SMRAM copies. The boot-time box keeps the
// table as closed.
VOID SaveScriptToLockBoxes(CONST BootScriptState *State) {
  UINT64 Length = (UINT64)State->UsedLength + kTerminateLength;
  LockBoxSave(&gScriptLockBoxGuid, TableOf(State), (UINT64)State->PageCount * EFI_PAGE_SIZE);
  LockBoxSetAttributes(&gScriptLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
  LockBoxSave(&gBootTimeScriptLockBoxGuid, TableOf(State), Length);
  LockBoxSave(&gScriptAddressLockBoxGuid, &State->TableAddress, sizeof(State->TableAddress));
  LockBoxSetAttributes(&gScriptAddressLockBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE);
}

}  // namespace

extern "C" {

VOID CloseScriptTable(BootScriptState *State) {
  if (State->TableAddress == 0) return;
  BOOT_SCRIPT_TERMINATE *Terminate = (BOOT_SCRIPT_TERMINATE *)(TableOf(State) + State->UsedLength);
  Terminate->OpCode = BOOT_SCRIPT_OPCODE_TERMINATE;
  Terminate->Length = kTerminateLength;
  HeaderOf(State)->TableLength = State->UsedLength + kTerminateLength;
}

VOID LockScriptTable(BootScriptState *State) {
  if (State->Locked != 0) return;
  CloseScriptTable(State);
  State->Locked = 1;
  SaveScriptToLockBoxes(State);
}

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context) {
  // The notification's first run comes from its own signal, before the platform installs the protocol.
  // Only whether it is installed matters; its interface is not used.
  VOID *Interface;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) return;
  // Registered only once the shared record is in use.
  LockScriptTable(CurrentScriptState);
}

VOID BootScriptUnload(VOID) {
  if (mDxeSmmReadyToLockEvent == nullptr) return;
  mBootServices->CloseEvent(mDxeSmmReadyToLockEvent);
  mDxeSmmReadyToLockEvent = nullptr;
  // Drivers loaded after this one found the record published and rely on this driver to close and
  // save the table at lock; once it is gone nobody would, and whatever they append would be lost
  // on resume without any of them knowing. So the table is closed and saved now, as it stands:
  // what was recorded comes back, and every later append is refused with EFI_OUT_OF_RESOURCES, an
  // error its caller sees, rather than a record kept where no resume reads it.
  LockScriptTable(CurrentScriptState);
}
}

#include "tests/uefi/support/lock_box_restore.h"

#include "platform/guids.h"
#include "tests/uefi/support/checks.h"

namespace uefi_test {

EFI_STATUS RestoreLockBox(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, LOCK_BOX_RESTORE_REQUEST *Request,
                          CONST EFI_GUID *Box, VOID *Destination, UINT64 *Length) {
  memset(Request, 0, sizeof(*Request));
  Request->Header.HeaderGuid = gLockBoxCommunicationGuid;
  Request->Header.MessageLength = sizeof(*Request) - LOCK_BOX_REQUEST_OFFSET;
  Request->Header.Request.Operation = LOCK_BOX_OPERATION_RESTORE;
  Request->Header.Request.ParameterLength = sizeof(*Request) - LOCK_BOX_REQUEST_OFFSET;
  Request->Header.Request.HandlerStatus = LOCK_BOX_STATUS_UNANSWERED;
  Request->Guid = *Box;
  Request->Buffer = (UINT64)(UINTN)Destination;
  Request->Length = *Length;
  UINTN Size = sizeof(*Request);
  EFI_STATUS s = Communication->Communicate(Communication, Request, &Size);
  if (!EFI_ERROR(s)) s = (EFI_STATUS)Request->Header.Request.HandlerStatus;
  *Length = Request->Length;
  return s;
}

}  // namespace uefi_test

#include "s3/lock_box.h"

#include "base/guid_ascii.h"
#include "base/protocol_lookup.h"
#include "platform/guids.h"

extern "C" {
EFI_SMM_SYSTEM_TABLE2 *mSmst;
}

namespace {

// Bytes handed to Communicate for each operation: both headers and the operation's parameters.
constexpr UINT8 kRequestSize[] = {0, sizeof(LOCK_BOX_SAVE_REQUEST), sizeof(LOCK_BOX_UPDATE_REQUEST),
                                  sizeof(LOCK_BOX_RESTORE_REQUEST), sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST)};

// Fills the two headers and the lock box GUID in front of the parameters the caller already put
// into the request Message, and sends it as one synchronous call. Outside SMM that is Communicate,
// with the protocol looked up on every request (nothing is cached); in SMM it is SmiManage with the
// message behind the communication header, which is how an SMI reaches the handler. The handler
// answers in the buffer: what Communicate or SmiManage itself returns says nothing about the box.
// A restore passes its length pointer as Length, to get the length the handler reports.
EFI_STATUS SendRequest(CONST EFI_GUID *Guid, UINT32 Operation, VOID *Message, UINT64 *Length) {
  LOCK_BOX_COMMUNICATE_HEADER *Request = (LOCK_BOX_COMMUNICATE_HEADER *)Message;
  EFI_SMM_SYSTEM_TABLE2 *Smst = mSmst;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  if (Smst == nullptr) {
    Communication = (EFI_SMM_COMMUNICATION_PROTOCOL *)LocateProtocolInterface(&gEfiSmmCommunicationProtocolGuid);
    if (Communication == nullptr) return EFI_NOT_STARTED;
  }
  UINT32 Size = kRequestSize[Operation];
  GuidCopy(&Request->HeaderGuid, &gLockBoxCommunicationGuid);
  Request->MessageLength = Size - LOCK_BOX_REQUEST_OFFSET;
  Request->Request.Operation = Operation;
  Request->Request.ParameterLength = Size - LOCK_BOX_REQUEST_OFFSET;
  Request->Request.HandlerStatus = LOCK_BOX_STATUS_UNANSWERED;
  // Every request carries the lock box GUID directly behind its headers.
  GuidCopy((EFI_GUID *)(Request + 1), Guid);
  if (Smst != nullptr) {
    UINTN MessageSize = Size - LOCK_BOX_REQUEST_OFFSET;
    Smst->SmiManage(&gLockBoxCommunicationGuid, nullptr, &Request->Request, &MessageSize);
  } else {
    UINTN CommSize = Size;
    Communication->Communicate(Communication, Request, &CommSize);
  }
  if (Length != nullptr) *Length = ((LOCK_BOX_RESTORE_REQUEST *)Request)->Length;
  return Request->Request.HandlerStatus;
}

}  // namespace

extern "C" {

EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINT64 Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  LOCK_BOX_SAVE_REQUEST Request;
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length;
  return SendRequest(Guid, LOCK_BOX_OPERATION_SAVE, &Request, nullptr);
}

EFI_STATUS LockBoxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes) {
  if (Guid == nullptr || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) return EFI_INVALID_PARAMETER;
  LOCK_BOX_SET_ATTRIBUTES_REQUEST Request;
  Request.Attributes = Attributes;
  return SendRequest(Guid, LOCK_BOX_OPERATION_SET_ATTRIBUTES, &Request, nullptr);
}

EFI_STATUS LockBoxUpdate(CONST EFI_GUID *Guid, UINT64 Offset, CONST VOID *Buffer, UINT64 Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  LOCK_BOX_UPDATE_REQUEST Request;
  Request.Offset = Offset;
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length;
  return SendRequest(Guid, LOCK_BOX_OPERATION_UPDATE, &Request, nullptr);
}

EFI_STATUS LockBoxRestore(CONST EFI_GUID *Guid, VOID *Buffer, UINT64 *Length) {
  if (Guid == nullptr || ((Buffer == nullptr) != (Length == nullptr))) return EFI_INVALID_PARAMETER;
  LOCK_BOX_RESTORE_REQUEST Request;
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length == nullptr ? 0 : *Length;
  return SendRequest(Guid, LOCK_BOX_OPERATION_RESTORE, &Request, Length);
}
}

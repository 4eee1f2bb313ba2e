#include "s3/lock_box.h"

#include "base/firmware_tables.h"
#include "base/memory.h"
#include "platform/guids.h"

namespace {

EFI_SMM_COMMUNICATION_PROTOCOL *LocateCommunication() {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                                              (VOID **)&Communication))) {
    return nullptr;
  }
  return Communication;
}

VOID FillHeader(LOCK_BOX_COMMUNICATE_HEADER *Header, CONST EFI_GUID *Guid, EFI_GUID *BoxGuid, UINT32 Operation,
                UINT32 ParameterLength) {
  MemoryCopy(&Header->HeaderGuid, &gLockBoxCommunicationGuid, sizeof(EFI_GUID));
  Header->MessageLength = ParameterLength;
  Header->Request.Operation = Operation;
  Header->Request.ParameterLength = ParameterLength;
  Header->Request.HandlerStatus = LOCK_BOX_STATUS_UNANSWERED;
  MemoryCopy(BoxGuid, Guid, sizeof(EFI_GUID));
}

// The handler answers in the buffer; what Communicate itself returns says nothing about the box.
EFI_STATUS Send(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, VOID *Request, UINTN Size) {
  UINTN CommSize = Size;
  Communication->Communicate(Communication, Request, &CommSize);
  return ((LOCK_BOX_COMMUNICATE_HEADER *)Request)->Request.HandlerStatus;
}

template <class REQUEST>
constexpr UINT32 ParameterLengthOf() {
  return (UINT32)(sizeof(REQUEST) - LOCK_BOX_REQUEST_OFFSET);
}

}  // namespace

extern "C" {

EFI_STATUS LockBoxSave(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINT64 Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;

  LOCK_BOX_SAVE_REQUEST Request;
  FillHeader(&Request.Header, Guid, &Request.Guid, LOCK_BOX_OPERATION_SAVE,
             ParameterLengthOf<LOCK_BOX_SAVE_REQUEST>());
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length;
  return Send(Communication, &Request, sizeof(Request));
}

EFI_STATUS LockBoxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes) {
  if (Guid == nullptr || (Attributes & ~LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;

  LOCK_BOX_SET_ATTRIBUTES_REQUEST Request;
  FillHeader(&Request.Header, Guid, &Request.Guid, LOCK_BOX_OPERATION_SET_ATTRIBUTES,
             ParameterLengthOf<LOCK_BOX_SET_ATTRIBUTES_REQUEST>());
  Request.Attributes = Attributes;
  return Send(Communication, &Request, sizeof(Request));
}

EFI_STATUS LockBoxUpdate(CONST EFI_GUID *Guid, UINT64 Offset, CONST VOID *Buffer, UINT64 Length) {
  if (Guid == nullptr || Buffer == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;

  LOCK_BOX_UPDATE_REQUEST Request;
  FillHeader(&Request.Header, Guid, &Request.Guid, LOCK_BOX_OPERATION_UPDATE,
             ParameterLengthOf<LOCK_BOX_UPDATE_REQUEST>());
  Request.Offset = Offset;
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length;
  return Send(Communication, &Request, sizeof(Request));
}

EFI_STATUS LockBoxRestore(CONST EFI_GUID *Guid, VOID *Buffer, UINT64 *Length) {
  if (Guid == nullptr || ((Buffer == nullptr) != (Length == nullptr))) return EFI_INVALID_PARAMETER;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = LocateCommunication();
  if (Communication == nullptr) return EFI_NOT_STARTED;

  LOCK_BOX_RESTORE_REQUEST Request;
  FillHeader(&Request.Header, Guid, &Request.Guid, LOCK_BOX_OPERATION_RESTORE,
             ParameterLengthOf<LOCK_BOX_RESTORE_REQUEST>());
  Request.Buffer = (UINT64)(UINTN)Buffer;
  Request.Length = Length == nullptr ? 0 : *Length;
  EFI_STATUS Status = Send(Communication, &Request, sizeof(Request));
  if (Length != nullptr) *Length = Request.Length;
  return Status;
}
}

// Lock box requests as a client lays them out, for tests that send their own to the handler.
#pragma once

#include "platform/guids.h"
#include "platform/protocols/lock_box.h"

namespace s3test {

// Both headers filled for REQUEST, the status unanswered and the box's GUID set; the operation's
// parameters are the caller's.
template <class REQUEST>
void FillLockBoxHeaders(REQUEST &request, uint32_t operation, const EFI_GUID &guid) {
  request.Header.HeaderGuid = gLockBoxCommunicationGuid;
  request.Header.MessageLength = sizeof(REQUEST) - LOCK_BOX_REQUEST_OFFSET;
  request.Header.Request.Operation = operation;
  request.Header.Request.ParameterLength = sizeof(REQUEST) - LOCK_BOX_REQUEST_OFFSET;
  request.Header.Request.HandlerStatus = LOCK_BOX_STATUS_UNANSWERED;
  request.Guid = guid;
}

template <class REQUEST>
REQUEST LockBoxRequest(uint32_t operation, const EFI_GUID &guid) {
  REQUEST request{};
  FillLockBoxHeaders(request, operation, guid);
  return request;
}

}  // namespace s3test

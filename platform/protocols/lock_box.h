// Requests to the SMM lock box handler, sent through EFI_SMM_COMMUNICATION_PROTOCOL to the handler
// registered for gLockBoxCommunicationGuid. Each request is one packed buffer: the PI
// communication header, the lock box request header, then the operation's parameters. The handler
// answers in the same buffer.
#pragma once

#include "platform/protocols/smm.h"

#define LOCK_BOX_OPERATION_SAVE 1u
#define LOCK_BOX_OPERATION_UPDATE 2u
#define LOCK_BOX_OPERATION_RESTORE 3u
#define LOCK_BOX_OPERATION_SET_ATTRIBUTES 4u

// The only attribute: on S3 resume the handler writes the box back to the address it was saved from.
#define LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE 0x0000000000000001ULL

// Stored in HandlerStatus before the request is sent; a handler that answers overwrites it.
#define LOCK_BOX_STATUS_UNANSWERED 0xFFFFFFFFFFFFFFFFULL

#pragma pack(push, 1)

struct LockBoxRequestHeader {
  UINT32 Operation;
  UINT32 ParameterLength;  // this header plus the operation's parameters; equals MessageLength
  UINT64 HandlerStatus;
};

// EFI_SMM_COMMUNICATE_HEADER with the lock box request header as its data.
struct LOCK_BOX_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
  LockBoxRequestHeader Request;
};

struct LOCK_BOX_SAVE_REQUEST {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;
  UINT64 Length;
};

struct LOCK_BOX_UPDATE_REQUEST {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  EFI_GUID Guid;
  UINT64 Offset;
  UINT64 Buffer;
  UINT64 Length;
};

struct LOCK_BOX_RESTORE_REQUEST {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;  // 0: back to the address the box was saved from
  UINT64 Length;  // in: the destination's size (0 without one); out: the length written
};

struct LOCK_BOX_SET_ATTRIBUTES_REQUEST {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  EFI_GUID Guid;
  UINT64 Attributes;
};

#pragma pack(pop)

// Offset of the request header within the communication buffer.
#define LOCK_BOX_REQUEST_OFFSET 24u

static_assert(sizeof(LockBoxRequestHeader) == 16);
static_assert(offsetof(LockBoxRequestHeader, ParameterLength) == 4);
static_assert(offsetof(LockBoxRequestHeader, HandlerStatus) == 8);

static_assert(sizeof(LOCK_BOX_COMMUNICATE_HEADER) == 40);
static_assert(offsetof(LOCK_BOX_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(LOCK_BOX_COMMUNICATE_HEADER, Request) == LOCK_BOX_REQUEST_OFFSET);
static_assert(offsetof(LOCK_BOX_COMMUNICATE_HEADER, Request.Operation) == 24);
static_assert(offsetof(LOCK_BOX_COMMUNICATE_HEADER, Request.ParameterLength) == 28);
static_assert(offsetof(LOCK_BOX_COMMUNICATE_HEADER, Request.HandlerStatus) == 32);

static_assert(sizeof(LOCK_BOX_SAVE_REQUEST) == 72);
static_assert(offsetof(LOCK_BOX_SAVE_REQUEST, Guid) == 40);
static_assert(offsetof(LOCK_BOX_SAVE_REQUEST, Buffer) == 56);
static_assert(offsetof(LOCK_BOX_SAVE_REQUEST, Length) == 64);

static_assert(sizeof(LOCK_BOX_UPDATE_REQUEST) == 80);
static_assert(offsetof(LOCK_BOX_UPDATE_REQUEST, Guid) == 40);
static_assert(offsetof(LOCK_BOX_UPDATE_REQUEST, Offset) == 56);
static_assert(offsetof(LOCK_BOX_UPDATE_REQUEST, Buffer) == 64);
static_assert(offsetof(LOCK_BOX_UPDATE_REQUEST, Length) == 72);

static_assert(sizeof(LOCK_BOX_RESTORE_REQUEST) == 72);
static_assert(offsetof(LOCK_BOX_RESTORE_REQUEST, Guid) == 40);
static_assert(offsetof(LOCK_BOX_RESTORE_REQUEST, Buffer) == 56);
static_assert(offsetof(LOCK_BOX_RESTORE_REQUEST, Length) == 64);

static_assert(sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST) == 64);
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_REQUEST, Guid) == 40);
static_assert(offsetof(LOCK_BOX_SET_ATTRIBUTES_REQUEST, Attributes) == 56);

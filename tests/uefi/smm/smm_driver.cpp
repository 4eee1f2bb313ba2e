// The tests' SMM driver: the boot script component, linked from its own sources, in an SMM driver
// that the firmware's SMM core dispatches from the DXE volume. Its entry runs the component's
// initialiser as the driver's entry does, so the component finds itself in SMM and sets up its
// SMM instance. It watches every lock box request the component sends through the SMM system
// table's SmiManage, and registers an SMI handler through which the shell application asks it to
// append a record from inside SMM and to report the component's state.
//
// Held to SMM's threat model like the component: once the entry has returned nothing outside
// SMRAM is called; the handler's buffer comes from outside SMRAM and is checked against the SMRAM
// map kept at entry, then copied in once; the answer is built in SMRAM and copied out once.
#include "base/firmware_tables.h"
#include "base/memory.h"
#include "base/protocol_lookup.h"
#include "platform/protocols/lock_box.h"
#include "s3/boot_script.h"
#include "s3/lock_box.h"
#include "tests/uefi/smm/smm_messages.h"

extern "C" CONST UINT8 __ImageBase;

namespace {

EFI_STATUS mInitStatus = EFI_NOT_STARTED;
EFI_STATUS mHandlerRegisterStatus = EFI_NOT_STARTED;
EFI_SMM_SYSTEM_TABLE2 *mCoreSmst;  // what the component's initialiser found, before it gets the watched copy
EFI_SMRAM_DESCRIPTOR mSmram[BOOT_SCRIPT_SMRAM_RANGES];
UINTN mSmramCount;
UINT32 mCommandNumber;
UINT32 mCurrentCommand;
BOOLEAN mSmmReadyToLockSeen;
BootScriptState mSharedAtSmmReadyToLock;
VOID *mNotifyRegistration;
EFI_HANDLE mDispatchHandle;

// The component reaches the lock box handler through mSmst's SmiManage: after its initialiser it
// gets this copy of the SMM system table, in the driver's image in SMRAM, whose SmiManage records
// each request and hands it on unchanged to the SMM core's.
EFI_SMM_SYSTEM_TABLE2 mWatchedSmst;
EFI_STATUS(EFIAPI *mCoreSmiManage)(CONST EFI_GUID *, CONST VOID *, VOID *, UINTN *);
UINT32 mRequestCount;
TEST_SMM_LOCK_BOX_REQUEST mRequests[TEST_SMM_MAX_REQUESTS];

BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) { return MemoryCompare(A, B, sizeof(EFI_GUID)) == 0; }

EFI_STATUS EFIAPI WatchedSmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize) {
  TEST_SMM_LOCK_BOX_REQUEST *Log = nullptr;
  BOOLEAN LockBox = HandlerType != nullptr && CommBuffer != nullptr && SameGuid(HandlerType, &gLockBoxCommunicationGuid);
  if (LockBox) {
    if (mRequestCount < TEST_SMM_MAX_REQUESTS) Log = &mRequests[mRequestCount];
    ++mRequestCount;
  }
  if (Log != nullptr) {
    // The component hands SmiManage the request header that follows the communication header.
    CONST UINT8 *Message = (CONST UINT8 *)CommBuffer;
    CONST LockBoxRequestHeader *Header = (CONST LockBoxRequestHeader *)Message;
    Log->Operation = Header->Operation;
    Log->Command = mCurrentCommand;
    MemoryCopy(&Log->Box, Message + sizeof(LockBoxRequestHeader), sizeof(EFI_GUID));
    UINTN Arguments = Header->Operation == LOCK_BOX_OPERATION_UPDATE ? 3 : Header->Operation == LOCK_BOX_OPERATION_SET_ATTRIBUTES ? 1 : 2;
    MemoryCopy(Log->Arguments, Message + sizeof(LockBoxRequestHeader) + sizeof(EFI_GUID), Arguments * sizeof(UINT64));
    Log->RequestAddress = (UINT64)(UINTN)CommBuffer;
  }
  EFI_STATUS Status = mCoreSmiManage(HandlerType, Context, CommBuffer, CommBufferSize);
  if (Log != nullptr) {
    Log->HandlerStatus = ((CONST LockBoxRequestHeader *)CommBuffer)->HandlerStatus;
    Log->SmiManageStatus = Status;
    // A restore reports the length it wrote in the same place it was given.
    if (Log->Operation == LOCK_BOX_OPERATION_RESTORE) {
      MemoryCopy(&Log->Arguments[1], (CONST UINT8 *)CommBuffer + sizeof(LockBoxRequestHeader) + sizeof(EFI_GUID) + 8,
                 sizeof(UINT64));
    }
  }
  return Status;
}

BOOLEAN OverlapsSmram(UINT64 Address, UINT64 Length) {
  UINT64 End = Address + Length;
  if (End < Address) return TRUE;
  for (UINTN i = 0; i < mSmramCount; ++i) {
    if (Address < mSmram[i].CpuStart + mSmram[i].PhysicalSize && End > mSmram[i].CpuStart) return TRUE;
  }
  return FALSE;
}

// Registered after the component's, so it runs after the takeover: the shared record as it stands.
EFI_STATUS EFIAPI OnTestSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  if (mSmmReadyToLockSeen || mSharedScriptState == nullptr) {
    mSmmReadyToLockSeen = TRUE;
    return EFI_SUCCESS;
  }
  mSmmReadyToLockSeen = TRUE;
  MemoryCopy(&mSharedAtSmmReadyToLock, mSharedScriptState, sizeof(mSharedAtSmmReadyToLock));
  return EFI_SUCCESS;
}

VOID FillReport(TEST_SMM_MESSAGE *Message, EFI_STATUS CommandStatus) {
  Message->ReportSignature = TEST_SMM_SIGNATURE;
  Message->CommandNumber = mCommandNumber;
  Message->CommandStatus = CommandStatus;
  Message->InitStatus = mInitStatus;
  Message->HandlerRegisterStatus = mHandlerRegisterStatus;
  // The linker's symbol for the image's first byte: the DOS header, then the PE headers.
  CONST UINT8 *Image = &__ImageBase;
  UINT32 PeOffset;
  MemoryCopy(&PeOffset, Image + 0x3C, sizeof(PeOffset));
  UINT32 SizeOfImage;
  MemoryCopy(&SizeOfImage, Image + PeOffset + 24 + 56, sizeof(SizeOfImage));
  Message->ImageBase = (UINT64)(UINTN)Image;
  Message->ImageSize = SizeOfImage;
  Message->Smst = (UINT64)(UINTN)mCoreSmst;
  Message->SharedState = (UINT64)(UINTN)mSharedScriptState;
  Message->SmramState = (UINT64)(UINTN)SmramScriptState;
  if (SmramScriptState != nullptr) MemoryCopy(&Message->SmramCopy, SmramScriptState, sizeof(BootScriptState));
  Message->CurrentState = (UINT64)(UINTN)CurrentScriptState;
  Message->SavedScriptLength = SavedScriptLength;
  Message->TakeoverDone = mTakeoverDone;
  Message->SmmReadyToLockSeen = mSmmReadyToLockSeen;
  MemoryCopy(&Message->SharedAtSmmReadyToLock, &mSharedAtSmmReadyToLock, sizeof(BootScriptState));
  Message->ComponentRangeCount = mSmramRangeCount;
  for (UINTN i = 0; i < TEST_SMM_MAX_RANGES && i < mSmramRangeCount; ++i) Message->ComponentRanges[i] = mSmramRanges[i];
  Message->RequestCount = mRequestCount;
  MemoryCopy(Message->Requests, mRequests, sizeof(mRequests));
}

// The buffer lies outside SMRAM, where the operating system can change it at any time: it is
// checked against the SMRAM map, read once into SMRAM, and written once with the whole answer.
EFI_STATUS EFIAPI TestHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || mSmramCount == 0) return EFI_SUCCESS;
  // The size comes from the SMM core (the caller's MessageLength, read once); the buffer from outside.
  UINTN Size = *(volatile UINTN *)CommBufferSize;
  if (Size != sizeof(TEST_SMM_MESSAGE) || OverlapsSmram((UINT64)(UINTN)CommBuffer, Size)) return EFI_SUCCESS;
  TEST_SMM_MESSAGE Message;
  MemoryCopy(&Message, CommBuffer, sizeof(Message));
  if (Message.Signature != TEST_SMM_SIGNATURE) return EFI_SUCCESS;
  EFI_STATUS CommandStatus = EFI_UNSUPPORTED;
  ++mCommandNumber;
  mCurrentCommand = mCommandNumber;
  if (Message.Command == TEST_SMM_COMMAND_REPORT) {
    CommandStatus = EFI_SUCCESS;
  } else if (Message.Command == TEST_SMM_COMMAND_APPEND && Message.Width <= BOOT_SCRIPT_WIDTH_UINT64) {
    UINT64 Value = Message.Value;
    CommandStatus = BootScriptWriteMemory(Message.Width, Message.Address, 1, &Value);
  }
  mCurrentCommand = 0;
  MemoryZero((UINT8 *)&Message + offsetof(TEST_SMM_MESSAGE, ReportSignature),
             sizeof(Message) - offsetof(TEST_SMM_MESSAGE, ReportSignature));
  FillReport(&Message, CommandStatus);
  MemoryCopy(CommBuffer, &Message, sizeof(Message));
  return EFI_SUCCESS;
}

VOID RecordSmram() {
  EFI_SMM_ACCESS2_PROTOCOL *Access = (EFI_SMM_ACCESS2_PROTOCOL *)LocateProtocolInterface(&gEfiSmmAccess2ProtocolGuid);
  if (Access == nullptr) return;
  UINTN Size = sizeof(mSmram);
  if (EFI_ERROR(Access->GetCapabilities(Access, &Size, mSmram)) || Size > sizeof(mSmram)) return;
  mSmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // What the driver's first initialiser records, then the boot script component's own.
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  RecordSmram();
  mInitStatus = BootScriptInit(ImageHandle, SystemTable);
  EFI_SMM_SYSTEM_TABLE2 *Smst = mSmst;
  mCoreSmst = Smst;
  if (Smst == nullptr) return EFI_SUCCESS;
  MemoryCopy(&mWatchedSmst, Smst, sizeof(mWatchedSmst));
  mCoreSmiManage = Smst->SmiManage;
  mWatchedSmst.SmiManage = WatchedSmiManage;
  mSmst = &mWatchedSmst;
  Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnTestSmmReadyToLock, &mNotifyRegistration);
  mHandlerRegisterStatus = Smst->SmiHandlerRegister(TestHandler, &gTestSmmBootScriptGuid, &mDispatchHandle);
  return EFI_SUCCESS;
}

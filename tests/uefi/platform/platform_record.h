// What the tests' platform driver, dispatched from the firmware volume ahead of tolvane.efi, saw
// during the boot: published on a protocol of its own so the checkers run later from the shell
// can read it. The record lies in boot services memory, which stays valid until the OS takes over.
#pragma once

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/lock_box.h"

// The protocol whose interface is the TEST_PLATFORM_RECORD.
inline constexpr EFI_GUID gTestPlatformRecordGuid = MakeGuid("5D7F0A3C-92B1-4E56-A8D4-3C61F0E2B7A9");
// The file GUIDs of the platform driver's firmware files and of tolvane.ffs (the project's own).
inline constexpr EFI_GUID gTestPlatformFileGuid = MakeGuid("8E3B6C21-47D5-4A9F-B2E8-61C0D4F7A315");
inline constexpr EFI_GUID gTolvaneFileGuid = MakeGuid("C4A27E90-5B38-4F1D-9E6A-0B7D2F8C13E4");

inline constexpr EFI_GUID gEfiEndOfDxeEventGroupGuid = MakeGuid("02CE967A-DD7E-4FFC-9EE7-810CF0470880");
// PI S3 save state protocol, installed by the firmware's own S3 save driver.
inline constexpr EFI_GUID gEfiS3SaveStateProtocolGuid = MakeGuid("E857CAF6-C046-45DC-BE3F-EE0765FBA887");

#define TEST_PLATFORM_RECORD_SIGNATURE 0x4D524650u  // "PFRM"
#define TEST_PLATFORM_MAX_CALLS 24u
#define TEST_PLATFORM_MAX_TOKENS 8u

// One lock box request as it went through Communicate, with what came back.
struct TEST_LOCK_BOX_CALL {
  UINT64 Caller;         // return address of the Communicate call
  UINT64 CommBuffer;     // where the request lay
  UINT64 CommSize;       // as passed in
  UINT64 MessageLength;  // of the communication header
  UINT32 Operation;
  UINT32 ParameterLength;
  EFI_GUID Box;
  UINT64 Argument1;  // save/restore: Buffer; set attributes: Attributes; update: Offset
  UINT64 Argument2;  // save/restore: Length (restore: as answered); update: Buffer
  EFI_STATUS CommunicateStatus;
  UINT64 HandlerStatus;  // as the buffer held it after the call
  BOOLEAN ReadyToLock;   // DXE SMM ready-to-lock was installed when the request was sent
  UINT8 Reserved[7];
};

struct TEST_BOOT_SCRIPT_SNAPSHOT {
  BOOLEAN Taken;
  UINT8 Reserved[7];
  BootScriptState State;  // the record at token 0x30000
  UINT32 HeaderTableLength;  // the table header's total length field, 0 without a table
  UINT32 Reserved2;
};

struct TEST_PLATFORM_RECORD {
  UINT32 Signature;
  UINT32 Size;
  BOOLEAN HandsSharedRecord;  // this build hands the firmware's own state record as token 0x30000
  UINT8 Reserved[7];
  EFI_STATUS TscTableStatus;
  EFI_STATUS PcdStatus;        // of the reinstall over the firmware's PCD protocol
  EFI_STATUS SharedRecordStatus;  // finding the firmware's record (EFI_NOT_STARTED: not asked to)
  UINT64 SharedRecord;         // its address, 0 when none was handed
  UINT64 ScriptState;          // token 0x30000 as it stands (handed, or set by the driver)
  UINT64 SmmScriptState;       // token 0x30001
  UINT32 Set64Calls;
  UINT32 UnexpectedTokens;     // requests for tokens of the driver's spaces nothing defines
  UINT32 Unexpected[TEST_PLATFORM_MAX_TOKENS];  // the first of those token numbers
  UINT32 Reserved4;
  BOOLEAN EndOfDxeSeen;
  BOOLEAN ReadyToLockSeen;
  BOOLEAN CommunicationWrapped;
  UINT8 Reserved2[5];
  EFI_STATUS SubsystemIdStatus;  // slot 5 at end-of-DXE; EFI_NOT_FOUND without the protocol
  // The function at 0:29.0 as the board saw it through the window moved to the driver's address
  // around the slot 5 call (WindowMoved FALSE: the machine is not one where it can move).
  BOOLEAN WindowMoved;
  UINT8 Reserved5[3];
  UINT16 LockBefore;  // register 0x80 before the call
  UINT16 LockOpened;  // what register 0x80 reads back with bit 0 set, set and put back by the board
  UINT32 IdsAfter;    // register 0x2C after the call
  UINT16 LockAfter;   // register 0x80 after the call
  UINT16 Reserved6;
  TEST_BOOT_SCRIPT_SNAPSHOT AtEndOfDxe;   // after the slot 5 call
  TEST_BOOT_SCRIPT_SNAPSHOT AtReadyToLock;  // after every ready-to-lock notification registered before it
  UINT32 CallCount;    // lock box requests seen, also those beyond the array
  UINT32 Reserved3;
  TEST_LOCK_BOX_CALL Calls[TEST_PLATFORM_MAX_CALLS];
  // The pointer registration protocol the board installs last, which the driver's default
  // dependency waits for: its install status and the calls it took.
  EFI_STATUS PointerRegistrationStatus;
  UINT32 PointerRegistrations;
  UINT32 PointerDeregistrations;
};
static_assert(sizeof(TEST_LOCK_BOX_CALL) == 96);

// For the checkers run from the shell: the driver's image, found through the chipset services
// protocol it installs on its own handle (FALSE when it is not there), and whether a recorded
// request came from inside it.
BOOLEAN FindDriverImage(UINT64 *Base, UINT64 *Size);
inline BOOLEAN FromImage(CONST TEST_LOCK_BOX_CALL &Call, UINT64 Base, UINT64 Size) {
  return Call.Caller >= Base && Call.Caller < Base + Size;
}

// The messages between the tests' SMM driver (the boot script component linked into an SMM
// driver of the tests) and the shell application that asks it, through Communicate, to append a
// record from inside SMM and to report the component's state. One fixed-size message behind the
// communication header: the application fills the request, the handler answers in the report.
#pragma once

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/smm.h"

// The SMI handler's GUID, the tests' own.
inline constexpr EFI_GUID gTestSmmBootScriptGuid = MakeGuid("3B9E6D14-7A2C-4F85-B0D3-9C1E5A7F2468");
// The test SMM driver's firmware file.
inline constexpr EFI_GUID gTestSmmDriverFileGuid = MakeGuid("6F1A2C3D-4B5E-4D70-8192-A3B4C5D6E7F8");

#define TEST_SMM_SIGNATURE 0x51534D54u  // "TMSQ"
#define TEST_SMM_COMMAND_REPORT 1u
#define TEST_SMM_COMMAND_APPEND 2u
#define TEST_SMM_MAX_REQUESTS 16u
#define TEST_SMM_MAX_RANGES 4u

// The shared-record S3 run's append from inside SMM after the lock: a 32-bit record for a register
// of the function at 0:29.0 that no record of the DXE driver writes, so that a write of it at
// resume can only come from this record.
#define TEST_SMM_S3_APPEND_ADDRESS 0xE00E8090ULL
#define TEST_SMM_S3_APPEND_VALUE 0x5AA5C33CULL
#define TEST_SMM_S3_APPEND_LENGTH 23u  // of its record: the memory write's 19 bytes and the value

#pragma pack(push, 1)

// One lock box request the component sent through SmiManage, as it went in and came back.
struct TEST_SMM_LOCK_BOX_REQUEST {
  UINT32 Operation;
  UINT32 Command;           // 0: sent outside any command of the application (the takeover); else its number
  EFI_GUID Box;
  UINT64 Arguments[3];      // save: buffer, length; update: offset, buffer, length; restore: buffer, length
  UINT64 RequestAddress;    // where the request lay
  UINT64 HandlerStatus;     // as the request held it afterwards (LOCK_BOX_STATUS_UNANSWERED: untouched)
  UINT64 SmiManageStatus;
};

struct TEST_SMM_MESSAGE {
  // ---- The request.
  UINT32 Signature;
  UINT32 Command;
  UINT32 Width;   // append: one record of this width at Address holding Value
  UINT32 Reserved;
  UINT64 Address;
  UINT64 Value;

  // ---- The report, filled by the handler for every command it accepts.
  UINT32 ReportSignature;   // TEST_SMM_SIGNATURE once the handler answered
  UINT32 CommandNumber;     // how many commands the handler has taken, this one included
  UINT64 CommandStatus;     // append: BootScriptWriteMemory's status; report: EFI_SUCCESS
  UINT64 InitStatus;        // the component's BootScriptInit at the driver's entry
  UINT64 HandlerRegisterStatus;
  UINT64 ImageBase;         // the test driver's image, which lies in SMRAM, from its own headers
  UINT64 ImageSize;
  UINT64 Smst;              // the component's mSmst after its initialiser: non-null when it found itself in SMM
  UINT64 SharedState;       // mSharedScriptState
  UINT64 SmramState;        // SmramScriptState, and what it holds now
  BootScriptState SmramCopy;
  UINT64 CurrentState;      // CurrentScriptState
  UINT64 SavedScriptLength;
  UINT8 TakeoverDone;       // mTakeoverDone
  UINT8 SmmReadyToLockSeen; // the driver's own SMM ready-to-lock notification, registered after the component's
  UINT8 Reserved2[6];
  BootScriptState SharedAtSmmReadyToLock;  // the shared record as that notification read it
  UINT64 ComponentRangeCount;  // mSmramRangeCount, and the first ranges of mSmramRanges
  EFI_SMRAM_DESCRIPTOR ComponentRanges[TEST_SMM_MAX_RANGES];
  UINT32 RequestCount;      // lock box requests sent through SmiManage, also those beyond the array
  UINT32 Reserved3;
  TEST_SMM_LOCK_BOX_REQUEST Requests[TEST_SMM_MAX_REQUESTS];
};

#pragma pack(pop)

static_assert(sizeof(TEST_SMM_LOCK_BOX_REQUEST) == 72);
static_assert(offsetof(TEST_SMM_MESSAGE, ReportSignature) == 32);
static_assert(offsetof(TEST_SMM_MESSAGE, SmramCopy) == 104);
static_assert(offsetof(TEST_SMM_MESSAGE, ComponentRanges) == 168);
static_assert(sizeof(TEST_SMM_MESSAGE) == 168 + 4 * 32 + 8 + 16 * 72);

// What the tests' callout watch (callout_watch.cpp) counted: boot services called from SMRAM code.
inline constexpr EFI_GUID gTestCalloutRecordGuid = MakeGuid("A41C7E2B-5D93-4B60-9F18-2E7C3A6D5B90");
inline constexpr EFI_GUID gTestCalloutWatchFileGuid = MakeGuid("C07B3E15-8A2F-4C64-B1D9-5E3F7A2C6D48");
#define TEST_CALLOUT_SIGNATURE 0x54554F43u  // "COUT"
#define TEST_CALLOUT_MAX 8u
#define TEST_CALLOUT_LOCATE_PROTOCOL 1u
#define TEST_CALLOUT_HANDLE_PROTOCOL 2u
#define TEST_CALLOUT_ALLOCATE_PAGES 3u
#define TEST_CALLOUT_FREE_PAGES 4u
#define TEST_CALLOUT_ALLOCATE_POOL 5u
#define TEST_CALLOUT_FREE_POOL 6u

struct TEST_CALLOUT {
  UINT32 Service;  // TEST_CALLOUT_...
  UINT32 Reserved;
  UINT64 Caller;   // return address, in SMRAM
};

struct TEST_CALLOUT_RECORD {
  UINT32 Signature;
  BOOLEAN Watching;  // the wrappers are in the boot services table
  UINT8 Reserved[3];
  UINT32 BeforeLock;  // calls from SMRAM before DXE SMM ready-to-lock (an SMM entry point's, allowed)
  UINT32 AfterLock;   // calls from SMRAM once it was installed: calls out of SMRAM
  TEST_CALLOUT Calls[TEST_CALLOUT_MAX];
};

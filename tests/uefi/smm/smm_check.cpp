// Run from the shell of the SMM build after a boot in which the firmware dispatched the tests'
// platform driver, tolvane.efi (before the firmware's S3 save driver, so the lock boxes are its
// own) and the tests' SMM driver, which links the boot script component and runs its SMM instance.
// Asks the SMM driver through Communicate, with the message in ACPI NVS (a buffer the firmware
// takes after the lock), for the component's state, has it append records from inside SMM, and
// checks that what the component did follows what the real lock box handler answered it: taken
// over and kept when the handler carried its requests out, nothing taken over and every append
// refused with EFI_OUT_OF_RESOURCES when it did not. Then restores the boxes and compares them
// with the table byte for byte.
//
// The command line names what this firmware's handler is expected to do with a request from SMM
// whose buffer lies in SMRAM: "ignore" (leave it unanswered) or "answer". With "shared" the
// platform driver handed tolvane.efi the firmware's own state record, whose table the firmware
// closes, saves and replays at resume: then one record is appended from inside SMM, to a register
// no record of the DXE driver writes, and the line
//   "S3 SMM APPEND width <bytes> address <hex> value <hex> status <hex> kept <0|1>"
// tells the S3 runner whether resume should write it; the application that suspends runs next.
#include "tests/uefi/platform/platform_record.h"
#include "tests/uefi/smm/smm_messages.h"
#include "tests/uefi/support/checks.h"
#include "tests/uefi/support/lock_box_restore.h"

using namespace uefi_test;

namespace {

EFI_SMM_COMMUNICATION_PROTOCOL *mCommunication;
EFI_SMRAM_DESCRIPTOR mSmram[8];
UINTN mSmramCount;
UINT8 *mNvs;  // one page of ACPI NVS for the messages, eight for restored boxes
UINT8 *mRestored;

constexpr UINTN kRestorePages = 8;
UINT8 mBefore[kRestorePages * EFI_PAGE_SIZE];  // the table before the appends

BOOLEAN InSmram(UINT64 Address, UINT64 Length) {
  for (UINTN i = 0; i < mSmramCount; ++i) {
    if (Address >= mSmram[i].CpuStart && Address + Length <= mSmram[i].CpuStart + mSmram[i].PhysicalSize) return TRUE;
  }
  return FALSE;
}

// One command to the SMM driver: its report, and Communicate's status.
EFI_STATUS Ask(UINT32 Command, UINT32 Width, UINT64 Address, UINT64 Value, TEST_SMM_MESSAGE *Report) {
  EFI_SMM_COMMUNICATE_HEADER *Header = (EFI_SMM_COMMUNICATE_HEADER *)mNvs;
  memset(mNvs, 0, EFI_PAGE_SIZE);
  Header->HeaderGuid = gTestSmmBootScriptGuid;
  Header->MessageLength = sizeof(TEST_SMM_MESSAGE);
  TEST_SMM_MESSAGE *Message = (TEST_SMM_MESSAGE *)Header->Data;
  Message->Signature = TEST_SMM_SIGNATURE;
  Message->Command = Command;
  Message->Width = Width;
  Message->Address = Address;
  Message->Value = Value;
  UINTN Size = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(TEST_SMM_MESSAGE);
  EFI_STATUS s = mCommunication->Communicate(mCommunication, Header, &Size);
  memcpy(Report, Message, sizeof(*Report));
  return s;
}

// A restore the locked handler carries out for a DXE caller: request and destination in ACPI NVS.
EFI_STATUS Restore(CONST EFI_GUID *Box, UINT64 *Length) {
  memset(mRestored, 0, kRestorePages * EFI_PAGE_SIZE);
  *Length = kRestorePages * EFI_PAGE_SIZE;
  return RestoreLockBox(mCommunication, (LOCK_BOX_RESTORE_REQUEST *)mNvs, Box, mRestored, Length);
}

CONST CHAR8 *OperationName(UINT32 Operation) {
  switch (Operation) {
    case LOCK_BOX_OPERATION_SAVE: return "save";
    case LOCK_BOX_OPERATION_UPDATE: return "update";
    case LOCK_BOX_OPERATION_RESTORE: return "restore";
    case LOCK_BOX_OPERATION_SET_ATTRIBUTES: return "set attributes";
    default: return "unknown";
  }
}

VOID NoteRequests(CONST TEST_SMM_MESSAGE &Report) {
  for (UINTN i = 0; i < Report.RequestCount && i < TEST_SMM_MAX_REQUESTS; ++i) {
    CONST TEST_SMM_LOCK_BOX_REQUEST &r = Report.Requests[i];
    Print("NOTE SMM lock box request %u (command %u): %s box %g arguments %x %x %x, request at %x, SmiManage %r, "
          "handler status %x\n",
          (UINT64)i, (UINT64)r.Command, OperationName(r.Operation), &r.Box, r.Arguments[0], r.Arguments[1],
          r.Arguments[2], r.RequestAddress, (EFI_STATUS)r.SmiManageStatus, r.HandlerStatus);
  }
}

// The requests the component sent during one command (0: outside every command, the takeover).
UINTN RequestsOf(CONST TEST_SMM_MESSAGE &Report, UINT32 Command, CONST TEST_SMM_LOCK_BOX_REQUEST **First) {
  UINTN Count = 0;
  *First = nullptr;
  for (UINTN i = 0; i < Report.RequestCount && i < TEST_SMM_MAX_REQUESTS; ++i) {
    if (Report.Requests[i].Command != Command) continue;
    if (Count++ == 0) *First = &Report.Requests[i];
  }
  return Count;
}

// Whether the handler carried out every lock box request the command sent.
BOOLEAN EveryRequestKept(CONST TEST_SMM_MESSAGE &Report, UINT32 Command) {
  for (UINTN i = 0; i < Report.RequestCount && i < TEST_SMM_MAX_REQUESTS; ++i) {
    CONST TEST_SMM_LOCK_BOX_REQUEST &r = Report.Requests[i];
    if (r.Command == Command && (EFI_STATUS)r.HandlerStatus != EFI_SUCCESS) return FALSE;
  }
  return TRUE;
}

// An append the component makes from inside SMM, and where its record would go.
struct APPEND {
  CONST CHAR8 *Name;
  UINT32 Width;
  UINT64 Address;
  UINT64 Value;
  UINT32 Length;  // of the record
};

// Boot services called from SMRAM code once DXE SMM ready-to-lock was installed: the takeover at
// SMM ready-to-lock and the appends included. An SMM entry point's calls come before.
VOID CheckCallouts(CONST TEST_SMM_MESSAGE &Report) {
  TEST_CALLOUT_RECORD *Callouts = nullptr;
  EFI_STATUS s = gBoot->LocateProtocol(&gTestCalloutRecordGuid, nullptr, (VOID **)&Callouts);
  if (Check(!EFI_ERROR(s) && Callouts->Signature == TEST_CALLOUT_SIGNATURE && Callouts->Watching, "callout-watch",
            "%r, %u boot services calls from SMRAM before the lock", s, (UINT64)(EFI_ERROR(s) ? 0 : Callouts->BeforeLock))) {
    // The firmware's own SMM code calls pool services during the lock; only the component's image counts.
    UINTN Ours = 0;
    for (UINTN i = 0; i < Callouts->AfterLock && i < TEST_CALLOUT_MAX; ++i) {
      UINT64 Caller = Callouts->Calls[i].Caller;
      BOOLEAN Mine = Caller >= Report.ImageBase && Caller < Report.ImageBase + Report.ImageSize;
      Ours += Mine;
      Print("NOTE boot service %u called from SMRAM at %x after the lock (%s)\n", (UINT64)Callouts->Calls[i].Service,
            Caller, Mine ? "the SMM driver" : "the firmware");
    }
    Check(Ours == 0 && Callouts->AfterLock <= TEST_CALLOUT_MAX, "no-boot-services-from-smm-after-lock",
          "%u of %u calls from SMRAM after the lock from the SMM driver's image", (UINT64)Ours,
          (UINT64)Callouts->AfterLock);
  }
}

// The shared-record configuration: the firmware's own table, which its resume path replays. One
// record appended from inside SMM after the lock, to a register no record of the DXE driver writes,
// and whatever the handler answered, the component's sound result: in the table and kept when the
// table was taken over and every request for the record carried out; refused, with the table as
// it was, otherwise. The last line says which, for the S3 runner.
VOID SharedRecordAppend(CONST TEST_PLATFORM_RECORD *Record, CONST BootScriptState &Shared, TEST_SMM_MESSAGE &Report,
                        BOOLEAN ExpectIgnored) {
  CONST BootScriptState &AtLock = Report.SharedAtSmmReadyToLock;
  Check(Report.TakeoverDone && Report.SmmReadyToLockSeen && AtLock.TableAddress == Shared.TableAddress &&
            AtLock.PageCount == Shared.PageCount && AtLock.InSmram == 0,
        "smm-ready-to-lock", "takeover ran %u, the firmware's record then: table %x used %u pages %u locked %u",
        (UINT64)Report.TakeoverDone, AtLock.TableAddress, (UINT64)AtLock.UsedLength, (UINT64)AtLock.PageCount,
        (UINT64)AtLock.Locked);
  CONST TEST_SMM_LOCK_BOX_REQUEST *Ask0 = nullptr;
  UINTN TakeoverRequests = RequestsOf(Report, 0, &Ask0);
  BOOLEAN TakenOver = FALSE;
  if (AtLock.Locked != 1) {
    // A record that does not read locked at SMM ready-to-lock is not taken over: the handler is
    // not even asked.
    Check(TakeoverRequests == 0, "takeover-asks-nothing", "the record read locked %u: %u lock box requests",
          (UINT64)AtLock.Locked, (UINT64)TakeoverRequests);
  } else if (Check(TakeoverRequests == 1 && Ask0->Operation == LOCK_BOX_OPERATION_RESTORE &&
                       GuidEqual(Ask0->Box, gScriptAddressLockBoxGuid) && InSmram(Ask0->RequestAddress, 16),
                   "takeover-request", "%u requests; the first %s box %g, request at %x", (UINT64)TakeoverRequests,
                   Ask0 ? OperationName(Ask0->Operation) : "none", Ask0 ? &Ask0->Box : nullptr,
                   Ask0 ? Ask0->RequestAddress : 0)) {
    BOOLEAN Unanswered = Ask0->HandlerStatus == LOCK_BOX_STATUS_UNANSWERED;
    Check(Unanswered == ExpectIgnored && Ask0->SmiManageStatus == EFI_SUCCESS,
          ExpectIgnored ? "smram-request-ignored" : "smram-request-answered", "SmiManage %r, handler status %x",
          (EFI_STATUS)Ask0->SmiManageStatus, Ask0->HandlerStatus);
    TakenOver = (EFI_STATUS)Ask0->HandlerStatus == EFI_SUCCESS && Ask0->Arguments[1] == 8;
  }
  CONST BootScriptState &Copy = Report.SmramCopy;
  if (TakenOver) {
    Check(Report.CurrentState == Report.SmramState && Copy.TableAddress == Shared.TableAddress && Copy.InSmram == 1,
          "taken-over", "copy: table %x used %u in SMRAM %u", Copy.TableAddress, (UINT64)Copy.UsedLength,
          (UINT64)Copy.InSmram);
  } else {
    Check(Report.CurrentState == 0 && Copy.TableAddress == 0 && Copy.InSmram == 0 && Report.SavedScriptLength == 0,
          "nothing-taken-over", "current record %x, copy table %x, saved length %u", Report.CurrentState,
          Copy.TableAddress, Report.SavedScriptLength);
  }

  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)Shared.TableAddress;
  UINT32 TableBytes = (UINT32)Shared.PageCount * EFI_PAGE_SIZE;
  UINT32 Compared = TableBytes < sizeof(mBefore) ? TableBytes : (UINT32)sizeof(mBefore);
  memcpy(mBefore, Table, Compared);
  CONST BootScriptState *Live = (CONST BootScriptState *)(UINTN)Record->ScriptState;
  UINT32 UsedBefore = TakenOver ? Copy.UsedLength : Live->UsedLength;
  EFI_STATUS s = Ask(TEST_SMM_COMMAND_APPEND, BOOT_SCRIPT_WIDTH_UINT32, TEST_SMM_S3_APPEND_ADDRESS,
                     TEST_SMM_S3_APPEND_VALUE, &Report);
  BOOLEAN Kept = FALSE;
  EFI_STATUS Status = EFI_NOT_STARTED;
  if (Check(s == EFI_SUCCESS && Report.ReportSignature == TEST_SMM_SIGNATURE, "append-answered", "%r", s)) {
    NoteRequests(Report);
    CONST TEST_SMM_LOCK_BOX_REQUEST *First = nullptr;
    UINTN Sent = RequestsOf(Report, Report.CommandNumber, &First);
    BOOLEAN AllKept = Sent != 0 && EveryRequestKept(Report, Report.CommandNumber);
    Status = (EFI_STATUS)Report.CommandStatus;
    if (!TakenOver) {
      Check(Status == EFI_OUT_OF_RESOURCES && Sent == 0, "append-refused", "%x: %r, %u lock box requests",
            TEST_SMM_S3_APPEND_ADDRESS, Status, (UINT64)Sent);
    } else if (AllKept) {
      Check(Status == EFI_SUCCESS && Report.SmramCopy.UsedLength == UsedBefore + TEST_SMM_S3_APPEND_LENGTH,
            "append-kept", "%r, %u requests answered EFI_SUCCESS, used %u", Status, (UINT64)Sent,
            (UINT64)Report.SmramCopy.UsedLength);
    } else {
      Check(Status != EFI_SUCCESS && Report.SmramCopy.UsedLength == UsedBefore, "append-taken-back",
            "%r after %u requests, the first answered %x; used %u", Status, (UINT64)Sent,
            First ? First->HandlerStatus : 0, (UINT64)Report.SmramCopy.UsedLength);
    }
    Kept = Status == EFI_SUCCESS;
  }
  if (Kept) {
    BOOT_SCRIPT_MEMORY_WRITE Write;
    UINT32 Value = 0;
    memcpy(&Write, Table + UsedBefore, sizeof(Write));
    memcpy(&Value, Table + UsedBefore + sizeof(Write), sizeof(Value));
    Check(Write.OpCode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE && Write.Length == TEST_SMM_S3_APPEND_LENGTH &&
              Write.Address == TEST_SMM_S3_APPEND_ADDRESS && Value == (UINT32)TEST_SMM_S3_APPEND_VALUE,
          "table-holds-append", "at offset %u: opcode %x length %u address %x value %x", (UINT64)UsedBefore,
          (UINT64)Write.OpCode, (UINT64)Write.Length, Write.Address, (UINT64)Value);
  } else {
    Check(memcmp(mBefore, Table, Compared) == 0 && Live->UsedLength == UsedBefore, "table-unchanged",
          "%u bytes of the table as before the append, used %u", (UINT64)Compared, (UINT64)Live->UsedLength);
  }
  // What the firmware's boxes hold now: its own, saved by its own lock.
  UINT64 Length = 0;
  s = Restore(&gScriptLockBoxGuid, &Length);
  BOOLEAN SameAsTable = !EFI_ERROR(s) && Length <= TableBytes && memcmp(mRestored, Table, Length) == 0;
  Note("the firmware's script box: %r, %u bytes, %s the table", s, Length, SameAsTable ? "equal to" : "NOT equal to");
  s = Restore(&gScriptAddressLockBoxGuid, &Length);
  UINT64 Boxed = 0;
  memcpy(&Boxed, mRestored, sizeof(Boxed));
  Note("the firmware's script address box: %r, %u bytes, %x", s, Length, Boxed);
  Print("S3 SMM APPEND width 4 address %x value %x status %x kept %u\n", TEST_SMM_S3_APPEND_ADDRESS,
        TEST_SMM_S3_APPEND_VALUE, (UINT64)Status, (UINT64)Kept);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  BOOLEAN SharedRecord = CommandLineHasWord("shared");
  CONST CHAR8 *Suite = SharedRecord ? "smm-shared-append" : "smm-takeover";
  BOOLEAN ExpectIgnored = CommandLineHasWord("ignore");
  if (!Check(ExpectIgnored || CommandLineHasWord("answer"), "mode", "command line names ignore or answer")) {
    return Verdict(Suite);
  }
  TEST_PLATFORM_RECORD *Record = nullptr;
  EFI_STATUS s = gBoot->LocateProtocol(&gTestPlatformRecordGuid, nullptr, (VOID **)&Record);
  if (!Check(!EFI_ERROR(s) && Record->Signature == TEST_PLATFORM_RECORD_SIGNATURE && Record->Size == sizeof(*Record),
             "platform-driver", "record %r", s)) {
    return Verdict(Suite);
  }
  UINT64 Base = 0, Size = 0;
  BOOLEAN Found = FindDriverImage(&Base, &Size);
  Check(Found && Record->SubsystemIdStatus == EFI_SUCCESS, "driver-dispatched",
        "tolvane.efi at %x, slot 5 at end-of-DXE %r", Base, Record->SubsystemIdStatus);
  // The DXE driver created the shared record (or the platform handed it the firmware's), the SMM
  // instance published its SMRAM copy's address.
  if (SharedRecord) {
    if (!Check(Record->HandsSharedRecord && Record->SharedRecord != 0 && Record->ScriptState == Record->SharedRecord &&
                   Record->SmmScriptState != 0 && Record->Set64Calls == 1,
               "script-tokens", "0x30000 = %x (the firmware's record %x), 0x30001 = %x, set %u times",
               Record->ScriptState, Record->SharedRecord, Record->SmmScriptState, (UINT64)Record->Set64Calls)) {
      return Verdict(Suite);
    }
  } else if (!Check(Record->ScriptState != 0 && Record->SmmScriptState != 0 && Record->Set64Calls == 2,
                    "script-tokens", "0x30000 = %x, 0x30001 = %x, set %u times", Record->ScriptState,
                    Record->SmmScriptState, (UINT64)Record->Set64Calls)) {
    return Verdict(Suite);
  }
  BootScriptState Shared;
  memcpy(&Shared, (VOID *)(UINTN)Record->ScriptState, sizeof(Shared));
  if (SharedRecord) {
    // The firmware closes and saves its own table; whether its record then reads locked is its own.
    Check(Shared.TableAddress != 0 && Shared.InSmram == 0, "shared-record",
          "the firmware's: table at %x, used %u, %u pages, locked %u, in SMRAM %u", Shared.TableAddress,
          (UINT64)Shared.UsedLength, (UINT64)Shared.PageCount, (UINT64)Shared.Locked, (UINT64)Shared.InSmram);
  } else {
    Check(Shared.Locked == 1 && Shared.TableAddress != 0 && Shared.InSmram == 0, "shared-record-locked",
          "table at %x, used %u, %u pages, locked %u, in SMRAM %u", Shared.TableAddress, (UINT64)Shared.UsedLength,
          (UINT64)Shared.PageCount, (UINT64)Shared.Locked, (UINT64)Shared.InSmram);
  }

  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  UINTN MapSize = sizeof(mSmram);
  s = gBoot->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, (VOID **)&Access);
  if (!EFI_ERROR(s)) s = Access->GetCapabilities(Access, &MapSize, mSmram);
  if (!EFI_ERROR(s)) mSmramCount = MapSize / sizeof(EFI_SMRAM_DESCRIPTOR);
  s = EFI_ERROR(s) ? s : gBoot->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&mCommunication);
  EFI_PHYSICAL_ADDRESS Pages = 0xFFFFFFFFULL;
  if (!EFI_ERROR(s)) s = gBoot->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1 + kRestorePages, &Pages);
  if (!Check(!EFI_ERROR(s) && mSmramCount != 0, "smm-ground", "%r, %u SMRAM ranges", s, (UINT64)mSmramCount)) {
    return Verdict(Suite);
  }
  mNvs = (UINT8 *)(UINTN)Pages;
  mRestored = mNvs + EFI_PAGE_SIZE;
  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)Shared.TableAddress;
  UINT32 TableBytes = (UINT32)Shared.PageCount * EFI_PAGE_SIZE;
  UINT32 ClosedLength = Shared.UsedLength + sizeof(BOOT_SCRIPT_TERMINATE);

  TEST_SMM_MESSAGE Report;
  s = Ask(TEST_SMM_COMMAND_REPORT, 0, 0, 0, &Report);
  if (!Check(s == EFI_SUCCESS && Report.ReportSignature == TEST_SMM_SIGNATURE && Report.CommandStatus == EFI_SUCCESS,
             "smm-driver-answers", "Communicate %r with the message in ACPI NVS, report signature %x", s,
             (UINT64)Report.ReportSignature)) {
    return Verdict(Suite);
  }
  NoteRequests(Report);
  Check(Report.ImageSize != 0 && InSmram(Report.ImageBase, Report.ImageSize), "smm-driver-in-smram",
        "the SMM driver's image at %x, %x bytes", Report.ImageBase, Report.ImageSize);
  Check(Report.InitStatus == EFI_SUCCESS && Report.Smst != 0 && InSmram(Report.Smst, sizeof(EFI_SMM_SYSTEM_TABLE2)) &&
            Report.HandlerRegisterStatus == EFI_SUCCESS,
        "smm-instance", "BootScriptInit %r, SMM system table %x, SmiHandlerRegister %r", (EFI_STATUS)Report.InitStatus,
        Report.Smst, (EFI_STATUS)Report.HandlerRegisterStatus);
  BOOLEAN SameMap = Report.ComponentRangeCount == mSmramCount;
  for (UINTN i = 0; SameMap && i < mSmramCount && i < TEST_SMM_MAX_RANGES; ++i) {
    SameMap = Report.ComponentRanges[i].CpuStart == mSmram[i].CpuStart &&
              Report.ComponentRanges[i].PhysicalSize == mSmram[i].PhysicalSize;
  }
  Check(SameMap, "smram-map-kept", "%u ranges kept at entry (%x + %x first), %u reported to DXE",
        Report.ComponentRangeCount, Report.ComponentRanges[0].CpuStart, Report.ComponentRanges[0].PhysicalSize,
        (UINT64)mSmramCount);
  Check(Report.SharedState == Record->ScriptState, "shared-record-kept", "%x (token 0x30000 %x)", Report.SharedState,
        Record->ScriptState);
  Check(Report.SmramState != 0 && InSmram(Report.SmramState, sizeof(BootScriptState)) &&
            Report.SmramState == Record->SmmScriptState,
        "smram-copy-in-smram", "%x, token 0x30001 %x", Report.SmramState, Record->SmmScriptState);
  if (SharedRecord) {
    SharedRecordAppend(Record, Shared, Report, ExpectIgnored);
    CheckCallouts(Report);
    gBoot->FreePages(Pages, 1 + kRestorePages);
    return Verdict(Suite);
  }
  CONST BootScriptState &AtLock = Report.SharedAtSmmReadyToLock;
  Check(Report.TakeoverDone && Report.SmmReadyToLockSeen && AtLock.Locked == 1 &&
            AtLock.TableAddress == Shared.TableAddress && AtLock.UsedLength == Shared.UsedLength &&
            AtLock.PageCount == Shared.PageCount,
        "smm-ready-to-lock", "takeover ran %u, shared record then: table %x used %u pages %u locked %u",
        (UINT64)Report.TakeoverDone, AtLock.TableAddress, (UINT64)AtLock.UsedLength, (UINT64)AtLock.PageCount,
        (UINT64)AtLock.Locked);

  // The takeover's one request: where the script address box says the table is, into SMRAM.
  CONST TEST_SMM_LOCK_BOX_REQUEST *Ask0 = nullptr;
  UINTN TakeoverRequests = RequestsOf(Report, 0, &Ask0);
  if (!Check(TakeoverRequests == 1 && Ask0->Operation == LOCK_BOX_OPERATION_RESTORE &&
                 GuidEqual(Ask0->Box, gScriptAddressLockBoxGuid) && InSmram(Ask0->RequestAddress, 16) &&
                 InSmram(Ask0->Arguments[0], 8),
             "takeover-request", "%u requests; the first %s box %g into %x, request at %x", (UINT64)TakeoverRequests,
             Ask0 ? OperationName(Ask0->Operation) : "none", Ask0 ? &Ask0->Box : nullptr,
             Ask0 ? Ask0->Arguments[0] : 0, Ask0 ? Ask0->RequestAddress : 0)) {
    return Verdict(Suite);
  }
  BOOLEAN Unanswered = Ask0->HandlerStatus == LOCK_BOX_STATUS_UNANSWERED;
  if (ExpectIgnored) {
    Check(Unanswered && Ask0->SmiManageStatus == EFI_SUCCESS, "smram-request-ignored",
          "SmiManage %r, handler status %x, length %u", (EFI_STATUS)Ask0->SmiManageStatus, Ask0->HandlerStatus,
          Ask0->Arguments[1]);
  } else {
    Check(!Unanswered && Ask0->SmiManageStatus == EFI_SUCCESS, "smram-request-answered",
          "SmiManage %r, handler status %x", (EFI_STATUS)Ask0->SmiManageStatus, Ask0->HandlerStatus);
  }
  UINT64 Boxed = 0;
  UINT64 Length = 0;
  s = Restore(&gScriptAddressLockBoxGuid, &Length);
  memcpy(&Boxed, mRestored, sizeof(Boxed));
  Check(s == EFI_SUCCESS && Length == 8 && Boxed == Shared.TableAddress, "address-box",
        "restored from ACPI NVS: %r, %u bytes, %x", s, Length, Boxed);
  s = Restore(&gScriptLockBoxGuid, &Length);
  UINT32 BoxedTableLength = 0;
  memcpy(&BoxedTableLength, mRestored + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), sizeof(BoxedTableLength));
  Check(s == EFI_SUCCESS && Length == TableBytes && BoxedTableLength == ClosedLength, "script-box-at-lock",
        "%r, %u bytes, header total %u (closed length %u)", s, Length, (UINT64)BoxedTableLength, (UINT64)ClosedLength);

  // What the component made of the answer.
  BOOLEAN TakenOver = (EFI_STATUS)Ask0->HandlerStatus == EFI_SUCCESS && Ask0->Arguments[1] == 8;
  CONST BootScriptState &Copy = Report.SmramCopy;
  if (TakenOver) {
    Check(Report.CurrentState == Report.SmramState && Copy.TableAddress == Shared.TableAddress &&
              Copy.UsedLength == Shared.UsedLength && Copy.PageCount == Shared.PageCount && Copy.Locked == 1 &&
              Copy.InSmram == 1 && Report.SavedScriptLength == BoxedTableLength,
          "taken-over", "copy: table %x used %u pages %u locked %u in SMRAM %u; saved length %u, box %u",
          Copy.TableAddress, (UINT64)Copy.UsedLength, (UINT64)Copy.PageCount, (UINT64)Copy.Locked,
          (UINT64)Copy.InSmram, Report.SavedScriptLength, (UINT64)BoxedTableLength);
  } else {
    Check(Report.CurrentState == 0 && Copy.TableAddress == 0 && Copy.UsedLength == 0 && Copy.InSmram == 0 &&
              Report.SavedScriptLength == 0,
          "nothing-taken-over", "the restore answered %x: current record %x, copy table %x, saved length %u",
          Ask0->HandlerStatus, Report.CurrentState, Copy.TableAddress, Report.SavedScriptLength);
  }

  // Appends from inside SMM after the lock, and what the handler answered to each of their requests.
  UINT8 *Before = mBefore;
  UINT32 Compared = TableBytes < sizeof(mBefore) ? TableBytes : (UINT32)sizeof(mBefore);
  memcpy(Before, Table, Compared);
  APPEND Appends[2] = {{"16-bit", BOOT_SCRIPT_WIDTH_UINT16, 0xE00E8080ULL, 0x0000, 21},
                       {"32-bit", BOOT_SCRIPT_WIDTH_UINT32, 0xE00E802CULL, 0x72708086ULL, 23}};
  UINT32 Used = Shared.UsedLength;
  for (APPEND &a : Appends) {
    s = Ask(TEST_SMM_COMMAND_APPEND, a.Width, a.Address, a.Value, &Report);
    if (!Check(s == EFI_SUCCESS && Report.ReportSignature == TEST_SMM_SIGNATURE, "append-answered", "%s: %r", a.Name,
               s)) {
      continue;
    }
    NoteRequests(Report);
    CONST TEST_SMM_LOCK_BOX_REQUEST *First = nullptr;
    UINTN Sent = RequestsOf(Report, Report.CommandNumber, &First);
    BOOLEAN AllKept = Sent != 0 && EveryRequestKept(Report, Report.CommandNumber);
    EFI_STATUS Status = (EFI_STATUS)Report.CommandStatus;
    if (!TakenOver) {
      Check(Status == EFI_OUT_OF_RESOURCES && Sent == 0, "append-refused", "%s at %x: %r, %u lock box requests",
            a.Name, a.Address, Status, (UINT64)Sent);
    } else if (AllKept) {
      Check(Status == EFI_SUCCESS && Report.SmramCopy.UsedLength == Used + a.Length, "append-kept",
            "%s: %r, %u requests answered EFI_SUCCESS, used %u", a.Name, Status, (UINT64)Sent,
            (UINT64)Report.SmramCopy.UsedLength);
      Used += a.Length;
    } else {
      Check(Status != EFI_SUCCESS && Report.SmramCopy.UsedLength == Used, "append-taken-back",
            "%s: %r after %u requests, the first answered %x; used %u", a.Name, Status, (UINT64)Sent,
            First ? First->HandlerStatus : 0, (UINT64)Report.SmramCopy.UsedLength);
    }
  }
  if (!TakenOver) {
    Check(memcmp(Before, Table, Compared) == 0 && ((CONST BootScriptState *)(UINTN)Record->ScriptState)->UsedLength ==
                                                      Shared.UsedLength,
          "table-unchanged", "%u bytes of the table as before the appends", (UINT64)Compared);
  }

  // The boxes after the appends, byte for byte against the table in ACPI NVS.
  s = Restore(&gScriptLockBoxGuid, &Length);
  Check(s == EFI_SUCCESS && Length == TableBytes && memcmp(mRestored, Table, TableBytes) == 0, "script-box-restored",
        "%r, %u bytes, %s the table's %u pages", s, Length,
        memcmp(mRestored, Table, TableBytes) == 0 ? "equal to" : "NOT equal to", (UINT64)Shared.PageCount);
  s = Restore(&gBootTimeScriptLockBoxGuid, &Length);
  BOOLEAN BootTimeSame = memcmp(mRestored, Before, ClosedLength) == 0;
  Check(s == EFI_SUCCESS && Length == ClosedLength && BootTimeSame, "boot-time-box-restored",
        "%r, %u bytes, %s the table as closed at lock", s, Length, BootTimeSame ? "equal to" : "NOT equal to");
  s = Restore(&gScriptAddressLockBoxGuid, &Length);
  memcpy(&Boxed, mRestored, sizeof(Boxed));
  Check(s == EFI_SUCCESS && Length == 8 && Boxed == Shared.TableAddress, "address-box-restored", "%r, %x", s, Boxed);
  Check(Report.RequestCount <= TEST_SMM_MAX_REQUESTS, "requests-recorded", "%u lock box requests from SMM",
        (UINT64)Report.RequestCount);

  CheckCallouts(Report);
  gBoot->FreePages(Pages, 1 + kRestorePages);
  return Verdict(Suite);
}

// Run from the shell after a boot in which the firmware itself dispatched the tests' platform
// driver and tolvane.efi from its DXE volume: checks, through what the platform driver recorded
// and through the real SMM lock box handler, what the driver's boot script did at end-of-DXE and at
// DXE SMM ready-to-lock. The command line names the configuration: "plain" (no SMM), "smm" (the
// driver dispatched before the firmware's S3 save driver) or "late" (after the SMM IPL, whose
// lock at ready-to-lock comes before the driver's saves).
#include "tests/uefi/platform/platform_record.h"
#include "tests/uefi/support/checks.h"
#include "tests/uefi/support/lock_box_restore.h"

using namespace uefi_test;

namespace {

// kSmm and kLate run the same request and restore checks and differ in the outcome those checks
// expect; kUnknown ends the run before the record is looked up.
enum Mode { kPlain, kSmm, kLate, kUnknown };

// The three records slot 5 leaves for the 8086:0F34 controller at 0:29.0: the subsystem ID lock
// register opened, the IDs, the lock register put back.
constexpr UINT64 kLockRegister = 0xE00E8080ULL;
// Both registers lie in the window at 0xE0000000: device 29 shifted left by 15 is 0xE8000,
// function 0 adds nothing, and the register offset (0x80 or 0x2C) completes the address.
constexpr UINT64 kIdsRegister = 0xE00E802CULL;
// A record is a 19-byte fixed part followed by its value: 21 bytes with a 16-bit value, 23 with a
// 32-bit one, 65 for the three.
constexpr UINT32 kRecordsLength = 21 + 23 + 21;
// The state's used length stops before the terminator even after the table is closed; only the
// header's total, kClosedLength, counts it.
constexpr UINT32 kUsedLength = sizeof(BOOT_SCRIPT_TABLE_HEADER) + kRecordsLength;
constexpr UINT32 kClosedLength = kUsedLength + sizeof(BOOT_SCRIPT_TERMINATE);

// The order decides when several words are given: a command line with both "plain" and "smm" runs
// as plain.
Mode ModeFromCommandLine() {
  if (CommandLineHasWord("plain")) return kPlain;
  if (CommandLineHasWord("smm")) return kSmm;
  if (CommandLineHasWord("late")) return kLate;
  return kUnknown;
}

// The access is made at the width the script recorded. Any width other than 16 bits is read as 32,
// which covers the two widths CheckTable asks for.
UINT64 ReadRegister(UINT64 Address, UINT32 Width) {
  if (Width == BOOT_SCRIPT_WIDTH_UINT16) return *(volatile UINT16 *)(UINTN)Address;
  return *(volatile UINT32 *)(UINTN)Address;
}

// The table as the shell finds it: header, the three records with what the registers read back
// when the driver wrote them, end. The platform driver saw the function through the window it
// moved to the driver's address for the call; where it could not move it, the driver's window is
// unassigned and reads now what it read then.
VOID CheckTable(CONST TEST_PLATFORM_RECORD *Record, CONST BootScriptState *State) {
  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)State->TableAddress;
  BOOT_SCRIPT_TABLE_HEADER Header;
  memcpy(&Header, Table, sizeof(Header));
  Check(Header.OpCode == BOOT_SCRIPT_OPCODE_TABLE_HEADER && Header.Length == sizeof(Header) &&
            Header.TableLength == kClosedLength && State->UsedLength == kUsedLength,
        "table-header", "opcode %x length %u total %u used %u (want total %u)", (UINT64)Header.OpCode,
        (UINT64)Header.Length, (UINT64)Header.TableLength, (UINT64)State->UsedLength, (UINT64)kClosedLength);
  // In the order the driver writes them: the lock register appears twice, first with the value
  // read while open and last with the value found before the call.
  struct {
    UINT32 Width;
    UINT64 Address;
    UINT64 Reads;
  } Expected[3] = {{BOOT_SCRIPT_WIDTH_UINT16, kLockRegister, Record->LockOpened},
                   {BOOT_SCRIPT_WIDTH_UINT32, kIdsRegister, Record->IdsAfter},
                   {BOOT_SCRIPT_WIDTH_UINT16, kLockRegister, Record->LockBefore}};
  // Without the move the platform driver returns before it fills LockBefore, LockOpened and
  // IdsAfter, so the record holds zeros there and the registers are read here instead.
  if (!Record->WindowMoved) {
    for (auto &e : Expected) e.Reads = ReadRegister(e.Address, e.Width);
  }
  UINT32 Offset = sizeof(Header);
  for (UINTN i = 0; i < 3; ++i) {
    BOOT_SCRIPT_MEMORY_WRITE Write;
    // Records are packed end to end, so the second begins 21 bytes after the first and need not be
    // aligned; each is copied out rather than read through a cast pointer.
    memcpy(&Write, Table + Offset, sizeof(Write));
    // The low two bits of the width are the power of two of its size in bytes: 1 gives 2 bytes, 2
    // gives 4.
    UINT32 Unit = 1u << (Write.Width & 3);
    UINT64 Value = 0;
    // At most 8 bytes are copied, which is what Value holds. A width above 64 bits leaves Value 0,
    // and the width comparison below fails.
    if (Write.Width <= BOOT_SCRIPT_WIDTH_UINT64) memcpy(&Value, Table + Offset + sizeof(Write), Unit);
    UINT64 Reads = Expected[i].Reads;
    Print("NOTE record %u at offset %u: opcode %x length %u width %u count %u address %x value %x\n", (UINT64)i,
          (UINT64)Offset, (UINT64)Write.OpCode, (UINT64)Write.Length, (UINT64)Write.Width, (UINT64)Write.Count,
          Write.Address, Value);
    Check(Write.OpCode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE && Write.Width == Expected[i].Width &&
              Write.Count == 1 && Write.Address == Expected[i].Address && Write.Length == sizeof(Write) + Unit &&
              Value == Reads,
          "table-record", "%u: width %u address %x value %x (register reads %x)", (UINT64)i, (UINT64)Write.Width,
          Write.Address, Value, Reads);
    // The walk follows the length in the table, not the expected one, so a wrong length also shows
    // up in the offset at which the terminator is looked for.
    Offset += Write.Length;
    // A length below the fixed part, 0 included, would make the next pass read inside this same
    // record.
    if (Write.Length < sizeof(Write)) break;
  }
  BOOT_SCRIPT_TERMINATE End;
  memcpy(&End, Table + Offset, sizeof(End));
  Check(Offset == kUsedLength && End.OpCode == BOOT_SCRIPT_OPCODE_TERMINATE && End.Length == sizeof(End),
        "table-terminator", "at offset %u: opcode %x length %u", (UINT64)Offset, (UINT64)End.OpCode,
        (UINT64)End.Length);
}

// The five requests the driver makes at ready-to-lock, in order.
struct EXPECTED_REQUEST {
  CONST CHAR8 *Name;
  UINT32 Operation;
  CONST EFI_GUID *Box;
  // For a save, the buffer's address and its length; for set attributes, the attributes and 0.
  // WatchedCommunicate fills the recorded call's arguments in the same way.
  UINT64 Argument1;
  UINT64 Argument2;
};

VOID CheckDriverRequests(CONST TEST_PLATFORM_RECORD *Record, CONST BootScriptState *State, UINT64 Base,
                         UINT64 Size, Mode Mode) {
  EXPECTED_REQUEST Expected[5] = {
      // The script box covers the table's whole pages, for the records an SMM instance adds after lock.
      {"save script", LOCK_BOX_OPERATION_SAVE, &gScriptLockBoxGuid, State->TableAddress,
       (UINT64)State->PageCount * EFI_PAGE_SIZE},
      {"script attributes", LOCK_BOX_OPERATION_SET_ATTRIBUTES, &gScriptLockBoxGuid,
       LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, 0},
      {"save boot-time script", LOCK_BOX_OPERATION_SAVE, &gBootTimeScriptLockBoxGuid, State->TableAddress,
       kClosedLength},
      {"save script address", LOCK_BOX_OPERATION_SAVE, &gScriptAddressLockBoxGuid, Record->ScriptState,
       sizeof(UINT64)},
      {"address attributes", LOCK_BOX_OPERATION_SET_ATTRIBUTES, &gScriptAddressLockBoxGuid,
       LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE, 0},
  };
  CONST TEST_LOCK_BOX_CALL *Mine[TEST_PLATFORM_MAX_CALLS];
  UINTN Count = 0;
  UINTN Recorded = Record->CallCount < TEST_PLATFORM_MAX_CALLS ? Record->CallCount : TEST_PLATFORM_MAX_CALLS;
  for (UINTN i = 0; i < Recorded; ++i) {
    CONST TEST_LOCK_BOX_CALL *c = &Record->Calls[i];
    Print("NOTE lock box request %u from %x (%s): operation %u box %g length %u message %u status %r handler %x\n",
          (UINT64)i, c->Caller, FromImage(*c, Base, Size) ? "driver" : "firmware",
          (UINT64)c->Operation, &c->Box, (UINT64)c->ParameterLength, c->MessageLength, c->CommunicateStatus,
          c->HandlerStatus);
    if (FromImage(*c, Base, Size)) Mine[Count++] = c;
  }
  Check(Count == 5 && Record->CallCount <= TEST_PLATFORM_MAX_CALLS, "driver-requests",
        "%u of the driver's among %u lock box requests", (UINT64)Count, (UINT64)Record->CallCount);
  for (UINTN i = 0; i < 5 && i < Count; ++i) {
    CONST TEST_LOCK_BOX_CALL *c = Mine[i];
    CONST EXPECTED_REQUEST &e = Expected[i];
    UINT32 Parameters = e.Operation == LOCK_BOX_OPERATION_SAVE
                            ? sizeof(LOCK_BOX_SAVE_REQUEST) - LOCK_BOX_REQUEST_OFFSET
                            : sizeof(LOCK_BOX_SET_ATTRIBUTES_REQUEST) - LOCK_BOX_REQUEST_OFFSET;
    BOOLEAN Layout = c->Operation == e.Operation && GuidEqual(c->Box, *e.Box) && c->ParameterLength == Parameters &&
                     c->MessageLength == Parameters && c->CommSize == LOCK_BOX_REQUEST_OFFSET + Parameters &&
                     c->Argument1 == e.Argument1 && c->Argument2 == e.Argument2 && c->ReadyToLock;
    Check(Layout, "request-layout", "%s: operation %u parameters %u message %u size %u arguments %x %x%s", e.Name,
          (UINT64)c->Operation, (UINT64)c->ParameterLength, c->MessageLength, c->CommSize, c->Argument1,
          c->Argument2, c->ReadyToLock ? ", at ready-to-lock" : ", BEFORE ready-to-lock");
    if (Mode == kSmm) {
      Check(c->CommunicateStatus == EFI_SUCCESS && c->HandlerStatus == EFI_SUCCESS, "request-answered",
            "%s: Communicate %r, handler %r", e.Name, c->CommunicateStatus, (EFI_STATUS)c->HandlerStatus);
    } else {
      // SMM is locked: the communication layer refuses the stack buffer and the handler never runs.
      Check(c->CommunicateStatus == EFI_ACCESS_DENIED && c->HandlerStatus == LOCK_BOX_STATUS_UNANSWERED,
            "request-refused", "%s: Communicate %r, handler status %x", e.Name, c->CommunicateStatus,
            c->HandlerStatus);
    }
  }
}

// A restore the locked handler carries out: request and destination both in ACPI NVS.
EFI_STATUS Restore(CONST EFI_GUID *Box, UINT8 *Destination, UINT64 *Length) {
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS s = gBoot->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, (VOID **)&Communication);
  if (EFI_ERROR(s)) return s;
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFFULL;
  s = gBoot->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Page);
  if (EFI_ERROR(s)) return s;
  s = RestoreLockBox(Communication, (LOCK_BOX_RESTORE_REQUEST *)(UINTN)Page, Box, Destination, Length);
  gBoot->FreePages(Page, 1);
  return s;
}

VOID CheckRestores(CONST BootScriptState *State, Mode Mode) {
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFFULL;
  EFI_STATUS s = gBoot->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 8, &Page);
  if (!Check(!EFI_ERROR(s), "restore-buffer", "8 ACPI NVS pages %r", s)) return;
  UINT8 *Buffer = (UINT8 *)(UINTN)Page;
  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)State->TableAddress;
  struct {
    CONST CHAR8 *Name;
    CONST EFI_GUID *Box;
    UINT64 Length;
  } Scripts[2] = {{"script", &gScriptLockBoxGuid, (UINT64)State->PageCount * EFI_PAGE_SIZE},
                  {"boot-time script", &gBootTimeScriptLockBoxGuid, kClosedLength}};
  for (auto &Script : Scripts) {
    memset(Buffer, 0, 8 * EFI_PAGE_SIZE);
    UINT64 Length = 8 * EFI_PAGE_SIZE;
    s = Restore(Script.Box, Buffer, &Length);
    BOOLEAN Same = s == EFI_SUCCESS && Length == Script.Length && memcmp(Buffer, Table, Script.Length) == 0;
    if (Mode == kSmm) {
      Check(Same, "restore-table", "%s box: %r, %u bytes, %s the driver's table", Script.Name, s, Length,
            Same ? "equal to" : "NOT");
    } else {
      // The firmware's own S3 save driver saved these GUIDs; the driver's saves never arrived.
      Check(!Same, "restore-not-driver", "%s box: %r, %u bytes, %s the driver's table", Script.Name, s, Length,
            Same ? "EQUAL to" : "not");
    }
  }
  UINT64 Address = 0;
  UINT64 Length = sizeof(Address);
  s = Restore(&gScriptAddressLockBoxGuid, Buffer, &Length);
  memcpy(&Address, Buffer, sizeof(Address));
  BOOLEAN Same = s == EFI_SUCCESS && Length == sizeof(Address) && Address == State->TableAddress;
  if (Mode == kSmm) {
    Check(Same, "restore-address", "%r, %u bytes, %x (table at %x)", s, Length, Address, State->TableAddress);
  } else {
    Check(!Same, "restore-address-not-driver", "%r, %u bytes, %x (driver's table at %x)", s, Length, Address,
          State->TableAddress);
  }
  gBoot->FreePages(Page, 8);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  Mode Mode = ModeFromCommandLine();
  if (!Check(Mode != kUnknown, "mode", "command line names plain, smm or late")) return Verdict("dispatch");

  TEST_PLATFORM_RECORD *Record = nullptr;
  EFI_STATUS s = gBoot->LocateProtocol(&gTestPlatformRecordGuid, nullptr, (VOID **)&Record);
  if (!Check(!EFI_ERROR(s) && Record->Signature == TEST_PLATFORM_RECORD_SIGNATURE &&
                 Record->Size == sizeof(*Record),
             "platform-driver", "record %r", s)) {
    return Verdict("dispatch");
  }
  Check(Record->TscTableStatus == EFI_SUCCESS && Record->PcdStatus == EFI_SUCCESS, "board-ground",
        "TSC table %r, PCD reinstalled %r", Record->TscTableStatus, Record->PcdStatus);
  Check(Record->UnexpectedTokens == 0, "pcd-tokens", "%u requests for tokens nothing defines, first %x %x",
        (UINT64)Record->UnexpectedTokens, (UINT64)Record->Unexpected[0], (UINT64)Record->Unexpected[1]);
  UINT64 Base = 0, Size = 0;
  BOOLEAN Found = FindDriverImage(&Base, &Size);
  Check(Found, "driver-dispatched", "image at %x, %x bytes", Base, Size);
  // The driver's own variable is handed over even by a protocol that arrives late; the flash
  // code's pointers only when the protocol was there at load.
  Check(Record->PointerRegistrationStatus == EFI_SUCCESS && Record->PointerRegistrations > 1 &&
            Record->PointerDeregistrations == 0,
        "pointers-registered-at-load", "protocol %r, %u registered, %u withdrawn", Record->PointerRegistrationStatus,
        (UINT64)Record->PointerRegistrations, (UINT64)Record->PointerDeregistrations);
  Check(Record->EndOfDxeSeen && Record->SubsystemIdStatus == EFI_SUCCESS, "slot5-at-end-of-dxe", "%r",
        Record->SubsystemIdStatus);
  if (!Check(Record->ScriptState != 0 && Record->Set64Calls == 1, "script-state",
             "token 0x30000 = %x, set %u times", Record->ScriptState, (UINT64)Record->Set64Calls)) {
    return Verdict("dispatch");
  }
  CONST TEST_BOOT_SCRIPT_SNAPSHOT &End = Record->AtEndOfDxe;
  Check(End.Taken && End.State.Locked == 0 && End.State.UsedLength == kUsedLength && End.HeaderTableLength == 0,
        "open-at-end-of-dxe", "locked %u, used %u, header total %u", (UINT64)End.State.Locked,
        (UINT64)End.State.UsedLength, (UINT64)End.HeaderTableLength);
  CONST TEST_BOOT_SCRIPT_SNAPSHOT &Lock = Record->AtReadyToLock;
  Check(Record->ReadyToLockSeen && Lock.State.Locked == 1 && Lock.HeaderTableLength == kClosedLength,
        "closed-at-ready-to-lock", "seen %u, locked %u, header total %u", (UINT64)Record->ReadyToLockSeen,
        (UINT64)Lock.State.Locked, (UINT64)Lock.HeaderTableLength);
  CONST BootScriptState *State = (CONST BootScriptState *)(UINTN)Record->ScriptState;
  Check(State->Locked == 1 && State->TableAddress == Lock.State.TableAddress, "locked-now",
        "locked %u, table at %x", (UINT64)State->Locked, State->TableAddress);
  if (Record->WindowMoved) {
    Check(Record->LockAfter == Record->LockBefore, "lock-register-put-back",
          "0:29.0 register 0x80 %x before the call, %x after (%x with bit 0 set)", (UINT64)Record->LockBefore,
          (UINT64)Record->LockAfter, (UINT64)Record->LockOpened);
  }
  CheckTable(Record, State);

  VOID *Communication = nullptr;
  BOOLEAN HasSmm = !EFI_ERROR(gBoot->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, &Communication));
  if (Mode == kPlain) {
    Check(!HasSmm && Record->CallCount == 0, "no-smm", "communication protocol %s, %u lock box requests",
          HasSmm ? "present" : "absent", (UINT64)Record->CallCount);
  } else if (Check(HasSmm && Record->CommunicationWrapped, "smm-communication", "present %u, watched %u",
                   (UINT64)HasSmm, (UINT64)Record->CommunicationWrapped)) {
    CheckDriverRequests(Record, State, Base, Size, Mode);
    CheckRestores(State, Mode);
  }
  return Verdict(Mode == kPlain ? "dispatch-plain" : Mode == kSmm ? "dispatch-smm" : "dispatch-late");
}

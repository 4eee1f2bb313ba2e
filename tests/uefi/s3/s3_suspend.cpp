// Run from the shell of the SMM build after a boot in which the firmware dispatched the tests'
// platform driver and tolvane.efi: finds the driver's three records in the boot script table it
// appended to, points the FACS waking vector at a stub of its own (without one the firmware hangs
// after its resume path), tells the runner on the other side of QEMU's gdbstub where everything
// is, waits until the runner has set its watchpoints, and suspends to S3. The command line says
// whether the platform handed the driver the firmware's own state record ("shared") or not ("own"),
// and "smm" that the tests' SMM driver was dispatched too: its SMM instance of the boot script
// component publishes its SMRAM copy as token 0x30001, and the one record smm-check.efi has it
// append from inside SMM may follow the driver's three, if the lock box handler kept it.
//
// Lines for the runner, on the debug port:
//   "S3 RECORD <i> width <bytes> address <hex> value <hex>"  the driver's records in table order
//   "S3 READY vector <hex> stub <hex> flag <hex>"  the waking vector's address, the stub, the word
//                                                  the runner sets to 1 once it is watching
#include "platform/protocols/boot_script.h"
#include "tests/uefi/platform/platform_record.h"
#include "tests/uefi/smm/smm_messages.h"
#include "tests/uefi/support/checks.h"

using namespace uefi_test;

namespace {

constexpr EFI_GUID kAcpi20TableGuid = MakeGuid("8868E871-E4F1-11D3-BC22-0080C73C8881");

// The driver's window on this board: the records it leaves for slot 5 lie in it.
constexpr UINT64 kWindowBase = 0xE0000000ULL;
constexpr UINT64 kWindowSize = 0x10000000ULL;

// PM1a control block of this machine's FADT; SLP_TYP 1 is \_S3, bit 13 SLP_EN.
constexpr UINT16 kPm1aControl = 0x604;
constexpr UINT16 kSleepS3 = 0x2401;

VOID Out16(UINT16 Port, UINT16 Value) { __asm__ volatile("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

INTN SharedFromCommandLine() {
  if (CommandLineHasWord("shared")) return 1;
  if (CommandLineHasWord("own")) return 0;
  return -1;
}

BOOLEAN SignatureIs(CONST VOID *Table, CONST CHAR8 *Signature) {
  return Table != nullptr && memcmp(Table, Signature, 4) == 0;
}

template <class T>
T Field(CONST VOID *Base, UINTN Offset) {
  T Value;
  memcpy(&Value, (CONST UINT8 *)Base + Offset, sizeof(T));
  return Value;
}

// The FACS, through the RSDP of the configuration table, its XSDT or else its RSDT, and the FADT.
UINT8 *FindFacs() {
  CONST UINT8 *Rsdp = nullptr;
  for (UINTN i = 0; i < gSystemTable->NumberOfTableEntries; ++i) {
    if (GuidEqual(gSystemTable->ConfigurationTable[i].VendorGuid, kAcpi20TableGuid)) {
      Rsdp = (CONST UINT8 *)gSystemTable->ConfigurationTable[i].VendorTable;
    }
  }
  if (Rsdp == nullptr || memcmp(Rsdp, "RSD PTR ", 8) != 0) return nullptr;
  CONST UINT8 *Root = Rsdp[15] >= 2 ? (CONST UINT8 *)(UINTN)Field<UINT64>(Rsdp, 24) : nullptr;
  UINTN EntrySize = 8;
  if (!SignatureIs(Root, "XSDT")) {
    Root = (CONST UINT8 *)(UINTN)Field<UINT32>(Rsdp, 16);
    EntrySize = 4;
    if (!SignatureIs(Root, "RSDT")) return nullptr;
  }
  UINT32 Length = Field<UINT32>(Root, 4);
  for (UINT32 Offset = 36; Offset + EntrySize <= Length; Offset += EntrySize) {
    CONST UINT8 *Table = (CONST UINT8 *)(UINTN)(EntrySize == 8 ? Field<UINT64>(Root, Offset) : Field<UINT32>(Root, Offset));
    if (!SignatureIs(Table, "FACP")) continue;
    UINT64 Facs = Field<UINT32>(Table, 36);
    if (Field<UINT32>(Table, 4) >= 140 && Field<UINT64>(Table, 132) != 0) Facs = Field<UINT64>(Table, 132);
    return SignatureIs((VOID *)(UINTN)Facs, "FACS") ? (UINT8 *)(UINTN)Facs : nullptr;
  }
  return nullptr;
}

// Real-mode code the firmware jumps to at the end of its resume path: it says so on the debug
// port and halts.
CONST UINT8 kStub[] = {
    0xBA, 0x02, 0x04,  // mov dx, 0x402
    0xB0, 'W', 0xEE,   // mov al, 'W'; out dx, al
    0xB0, 'O', 0xEE,   0xB0, 'K', 0xEE, 0xB0, 'E', 0xEE, 0xB0, '\n', 0xEE,
    0xFA, 0xF4,        // cli; hlt
    0xEB, 0xFC,        // jmp back to hlt
};

// The driver's records in the table at State, in table order; returns how many.
UINTN DriverRecords(CONST BootScriptState *State, BOOT_SCRIPT_MEMORY_WRITE *Out, UINT64 *Values,
                    CONST UINT8 **Bytes, UINTN Max, BOOLEAN *Terminated) {
  CONST UINT8 *Table = (CONST UINT8 *)(UINTN)State->TableAddress;
  UINT64 Limit = (UINT64)State->PageCount * EFI_PAGE_SIZE;
  UINT64 Offset = 0;
  UINTN Count = 0;
  *Terminated = FALSE;
  while (Offset + sizeof(BOOT_SCRIPT_RECORD_HEAD) <= Limit) {
    BOOT_SCRIPT_RECORD_HEAD Head;
    memcpy(&Head, Table + Offset, sizeof(Head));
    if (Head.OpCode == BOOT_SCRIPT_OPCODE_TERMINATE) {
      *Terminated = TRUE;
      break;
    }
    if (Head.Length < sizeof(Head) || Offset + Head.Length > Limit) break;
    if (Head.OpCode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE && Head.Length >= sizeof(BOOT_SCRIPT_MEMORY_WRITE)) {
      BOOT_SCRIPT_MEMORY_WRITE Write;
      memcpy(&Write, Table + Offset, sizeof(Write));
      if (Write.Address >= kWindowBase && Write.Address < kWindowBase + kWindowSize && Count < Max) {
        UINT64 Value = 0;
        UINT32 Unit = 1u << (Write.Width & 3);
        if (sizeof(Write) + Unit <= Head.Length) memcpy(&Value, Table + Offset + sizeof(Write), Unit);
        Out[Count] = Write;
        Values[Count] = Value;
        Bytes[Count] = Table + Offset;
        ++Count;
      }
    }
    Offset += Head.Length;
  }
  return Count;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Init(ImageHandle, SystemTable);
  INTN Shared = SharedFromCommandLine();
  BOOLEAN Smm = CommandLineHasWord("smm");
  if (!Check(Shared >= 0, "mode", "command line names shared or own")) return Verdict("s3-suspend");

  TEST_PLATFORM_RECORD *Record = nullptr;
  EFI_STATUS s = gBoot->LocateProtocol(&gTestPlatformRecordGuid, nullptr, (VOID **)&Record);
  if (!Check(!EFI_ERROR(s) && Record->Signature == TEST_PLATFORM_RECORD_SIGNATURE, "platform-driver", "%r", s)) {
    return Verdict("s3-suspend");
  }
  if (Shared) {
    // Token 0x30000 stays the firmware's record; only an SMM instance sets a token, 0x30001.
    Check(Record->HandsSharedRecord && Record->SharedRecordStatus == EFI_SUCCESS && Record->SharedRecord != 0 &&
              Record->ScriptState == Record->SharedRecord && Record->Set64Calls == (Smm ? 1u : 0u) &&
              (Record->SmmScriptState != 0) == Smm,
          "shared-record", "found %r at %x; token 0x30000 = %x, set %u times; 0x30001 = %x", Record->SharedRecordStatus,
          Record->SharedRecord, Record->ScriptState, (UINT64)Record->Set64Calls, Record->SmmScriptState);
  } else {
    Check(!Record->HandsSharedRecord && Record->ScriptState != 0 && Record->Set64Calls == 1, "own-record",
          "token 0x30000 = %x, set by the driver %u times", Record->ScriptState, (UINT64)Record->Set64Calls);
  }
  Check(Record->SubsystemIdStatus == EFI_SUCCESS, "slot5-at-end-of-dxe", "%r", Record->SubsystemIdStatus);
  if (Shared) {
    // The firmware created the record, so it closes and saves the table: the driver saves nothing,
    // which would otherwise take the firmware's own lock box GUIDs first.
    UINT64 Base = 0, Size = 0;
    BOOLEAN Found = FindDriverImage(&Base, &Size);
    UINTN Recorded = Record->CallCount < TEST_PLATFORM_MAX_CALLS ? Record->CallCount : TEST_PLATFORM_MAX_CALLS;
    UINTN Mine = 0;
    for (UINTN i = 0; i < Recorded; ++i) Mine += FromImage(Record->Calls[i], Base, Size);
    Check(Found && Record->CommunicationWrapped && Mine == 0, "driver-saves-nothing",
          "%u of %u lock box requests from the driver at %x", (UINT64)Mine, (UINT64)Record->CallCount, Base);
  }
  if (Record->ScriptState == 0) return Verdict("s3-suspend");

  CONST BootScriptState *State = (CONST BootScriptState *)(UINTN)Record->ScriptState;
  BOOT_SCRIPT_MEMORY_WRITE Writes[8];
  UINT64 Values[8];
  CONST UINT8 *Bytes[8];
  BOOLEAN Terminated = FALSE;
  UINTN Count = State->TableAddress == 0 ? 0 : DriverRecords(State, Writes, Values, Bytes, 8, &Terminated);
  // The SMM instance's append, when the handler kept it, comes after the DXE driver's records.
  UINTN Appended = 0;
  for (UINTN i = 3; Smm && i < Count; ++i) Appended += Writes[i].Address == TEST_SMM_S3_APPEND_ADDRESS;
  Check(Count == 3 + Appended && Appended <= 1 && Terminated, "driver-records",
        "%u records in the driver's window (%u appended from SMM), table at %x %s", (UINT64)Count, (UINT64)Appended,
        State->TableAddress, Terminated ? "terminated" : "NOT terminated");
  // What the function at 0:29.0 read back, as the platform driver saw it through the moved window:
  // register 0x80 with bit 0 set, the subsystem ID register, register 0x80 as it was.
  if (Count == 3 + Appended && Count >= 3 && Record->WindowMoved) {
    Check(Values[0] == Record->LockOpened && Values[1] == Record->IdsAfter && Values[2] == Record->LockBefore,
          "record-values", "%x %x %x; the function read back %x %x %x", Values[0], Values[1], Values[2],
          (UINT64)Record->LockOpened, (UINT64)Record->IdsAfter, (UINT64)Record->LockBefore);
  }
  for (UINTN i = 0; i < Count; ++i) {
    Print("S3 RECORD %u width %u address %x value %x bytes ", (UINT64)i, (UINT64)(1u << (Writes[i].Width & 3)),
          Writes[i].Address, Values[i]);
    for (UINTN b = 0; b < Writes[i].Length; ++b) Print("%c%c", (UINT64)"0123456789ABCDEF"[Bytes[i][b] >> 4],
                                                        (UINT64)"0123456789ABCDEF"[Bytes[i][b] & 15]);
    Print("\n");
  }

  UINT8 *Facs = FindFacs();
  if (!Check(Facs != nullptr, "facs", "at %p", Facs)) return Verdict("s3-suspend");
  EFI_PHYSICAL_ADDRESS Stub = 0xFFFFF;  // real mode: below 1 MiB
  s = gBoot->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Stub);
  if (!Check(!EFI_ERROR(s), "stub", "reserved page below 1 MiB %r at %x", s, Stub)) return Verdict("s3-suspend");
  memcpy((VOID *)(UINTN)Stub, kStub, sizeof(kStub));
  UINT32 Vector = (UINT32)Stub;
  UINT64 NoVector = 0;
  memcpy(Facs + 12, &Vector, sizeof(Vector));       // FirmwareWakingVector
  memcpy(Facs + 24, &NoVector, sizeof(NoVector));   // X_FirmwareWakingVector: unused
  EFI_STATUS Verdicts = Verdict("s3-suspend");
  if (EFI_ERROR(Verdicts)) return Verdicts;

  volatile UINT32 *Flag = nullptr;
  s = gBoot->AllocatePool(EfiBootServicesData, sizeof(UINT32), (VOID **)&Flag);
  if (EFI_ERROR(s)) return s;
  *Flag = 0;
  Print("S3 READY vector %p stub %x flag %p\n", Facs + 12, Stub, Flag);
  // The runner stops the machine, sets its watchpoints, writes the flag and lets it go on.
  for (UINTN Waited = 0; *Flag == 0 && Waited < 60000; ++Waited) gBoot->Stall(1000);
  if (*Flag == 0) {
    Print("S3 NO RUNNER\n");
    return EFI_TIMEOUT;
  }
  Out16(kPm1aControl, kSleepS3);
  // Only reached when the machine did not sleep.
  gBoot->Stall(2000000);
  Print("S3 DID NOT SUSPEND\n");
  return EFI_DEVICE_ERROR;
}

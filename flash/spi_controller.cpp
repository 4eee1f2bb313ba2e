#include "flash/spi_controller.h"

#include "base/firmware_tables.h"
#include "base/registers.h"
#include "s3/pointer_registration.h"

// TRUE leaves the mode field of SPI_MODE_CONTROL as the firmware before this driver set it.
#ifndef TOLVANE_SKIP_SPI_MODE_RESTORE
#define TOLVANE_SKIP_SPI_MODE_RESTORE 0
#endif

// Base of the memory-mapped flash below 4 GiB.
#ifndef TOLVANE_FLASH_BASE_ADDRESS
#define TOLVANE_FLASH_BASE_ADDRESS 0xFFC00000u
#endif

extern "C" {
volatile CONST BOOLEAN SkipSpiModeRestore = TOLVANE_SKIP_SPI_MODE_RESTORE;
volatile CONST UINT32 FlashBaseAddress = TOLVANE_FLASH_BASE_ADDRESS;
}

namespace {

// The longest software cycle the controller runs (opcode, three address bytes, 64 data bytes and
// an atomic cycle's prefix and status poll) shifts under 600 bits, about 30 us at its slowest
// 20 MHz clock. 2 ms is more than fifty times that, yet bounds what a controller that never
// finishes costs the boot: 2 ms for each SPI record tried.
constexpr UINT32 SpiCycleTimeoutUs = 2000;
// Well under one ID read (about 3 us at 20 MHz with its prefix), so a poll rarely waits long.
constexpr UINT32 SpiPollIntervalUs = 10;

UINT64 ReadSpiBaseRegister(VOID) {
  return RegRead32(PCIE_CONFIG_ADDRESS(0, 31, 0, R_LPC_SPI_BASE)) & B_LPC_SPI_BASE_ADDRESS;
}

// The controller's registers, each at mSpiBase + Offset; every offset is below 0x100.
UINT16 SpiRead16(UINT8 Offset) { return RegRead16(mSpiBase + Offset); }
UINT32 SpiRead32(UINT8 Offset) { return RegRead32(mSpiBase + Offset); }
VOID SpiWrite16(UINT8 Offset, UINT16 Value) { RegWrite16(mSpiBase + Offset, Value); }
VOID SpiWrite32(UINT8 Offset, UINT32 Value) { RegWrite32(mSpiBase + Offset, Value); }

// Polls the 16-bit software-sequencing status until (Status & Mask) is non-zero when UntilSet,
// zero otherwise, then writes it back with the done and error bits set, which clears them.
// EFI_DEVICE_ERROR when that did not happen within the time-out (nothing is written then), or when
// the status had a bit of ErrorMask set.
EFI_STATUS SpiPollStatus(UINT16 Mask, BOOLEAN UntilSet, UINT16 ErrorMask) {
  UINT16 Status;
  for (UINT32 Waited = 0;; Waited += SpiPollIntervalUs) {
    Status = SpiRead16(R_SPI_SW_STATUS_CONTROL);
    BOOLEAN Set = (Status & Mask) != 0;
    if (Set == UntilSet) break;
    if (Waited >= SpiCycleTimeoutUs) return EFI_DEVICE_ERROR;
    mBootServices->Stall(SpiPollIntervalUs);
  }
  SpiWrite16(R_SPI_SW_STATUS_CONTROL, (UINT16)(Status | B_SPI_SW_STATUS_CLEAR));
  return (Status & ErrorMask) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// One read-modify-write of the 32-bit control: the field under Mask becomes Value.
VOID SpiSetControl(UINT32 Mask, UINT32 Value) {
  SpiWrite32(R_SPI_SW_STATUS_CONTROL, (SpiRead32(R_SPI_SW_STATUS_CONTROL) & ~Mask) | (Value & Mask));
}

// The control fields of a cycle, in the order they are set, each by its own read-modify-write;
// the go bit last.
struct SPI_CONTROL_FIELD {
  UINT8 Shift;  // its lowest bit
  UINT8 Mask;   // its bits, shifted down to bit 0
};
constexpr SPI_CONTROL_FIELD ControlField(UINT32 Mask, UINT8 Shift) { return {Shift, (UINT8)(Mask >> Shift)}; }
constexpr SPI_CONTROL_FIELD mSpiCycleFields[] = {
    ControlField(B_SPI_SW_DATA_COUNT, N_SPI_SW_DATA_COUNT),   ControlField(B_SPI_SW_OPCODE_SLOT, N_SPI_SW_OPCODE_SLOT),
    ControlField(B_SPI_SW_PREFIX_SLOT, N_SPI_SW_PREFIX_SLOT), ControlField(B_SPI_SW_ATOMIC, N_SPI_SW_ATOMIC),
    ControlField(B_SPI_SW_DATA_PHASE, N_SPI_SW_DATA_PHASE),   ControlField(B_SPI_SW_GO, N_SPI_SW_GO),
};

BOOLEAN HasPrefixOpcode(CONST SPI_FLASH_INFO *Info, UINT8 Opcode) {
  return Info->PrefixOpcodes[0] == Opcode || Info->PrefixOpcodes[1] == Opcode;
}

// The component capabilities value of a record, written to both capabilities registers.
UINT32 SpiComponentCapabilities(CONST SPI_FLASH_INFO *Info) {
  UINT32 Flags = Info->Flags;
  UINT32 Caps = (UINT32)Info->OpcodeMenu[1] << N_SPI_CAPS_ERASE_OPCODE;
  // 256-byte erase, and any size the controller has no code for, leave the erase size 0.
  if (Info->EraseBlockSize == 0x1000) Caps |= 1;
  if (Info->EraseBlockSize == 0x10000) Caps |= 3;
  if (Flags & SPI_FLASH_FLAG_WRITE_64_BYTES) Caps |= B_SPI_CAPS_WRITE_64_BYTES;
  if (Flags & SPI_FLASH_FLAG_STATUS_WRITE) Caps |= B_SPI_CAPS_STATUS_WRITE;
  if ((Flags & SPI_FLASH_FLAG_NO_PREFIX_RULE) == 0) {
    if (HasPrefixOpcode(Info, SPI_PREFIX_WRITE_ENABLE)) {
      Caps |= B_SPI_CAPS_WRITE_ENABLE;
    } else if (HasPrefixOpcode(Info, SPI_PREFIX_ENABLE_STATUS_WRITE)) {
      Caps |= B_SPI_CAPS_STATUS_WRITE;
    }
  }
  return Caps;
}

}  // namespace

extern "C" {

UINT64 mSpiBase;
UINT64 mFlashBaseAddress;

EFI_STATUS SpiInitialize(VOID) {
  mSpiBase = ReadSpiBaseRegister();
  mFlashBaseAddress = FlashBaseAddress;
  // A base of 0 means nobody opened the controller's register window: address 0 is ordinary
  // memory, so there is nothing to mark and nothing to program.
  if (mSpiBase != 0) SetSpiRuntimeAttribute();
  RegisterPointerAddress(&mFlashBaseAddress);
  RegisterPointerAddress(&mSpiBase);
  return EFI_SUCCESS;
}

EFI_STATUS SetSpiRuntimeAttribute(VOID) {
  UINT64 Base = ReadSpiBaseRegister();
  if (Base == 0) return EFI_UNSUPPORTED;
  if (mDxeServices == nullptr) return EFI_NOT_FOUND;
  return mDxeServices->SetMemorySpaceAttributes(Base, SPI_RUNTIME_WINDOW_LENGTH, EFI_MEMORY_RUNTIME);
}

EFI_STATUS IdentifySpiFlash(FLASH_DEVICE *Device) {
  // Without a register window there is no controller to ask, not even for the generic record.
  if (mSpiBase == 0 || Device->TypeInfo == nullptr) return EFI_UNSUPPORTED;
  SPI_FLASH_INFO *Info = (SPI_FLASH_INFO *)Device->TypeInfo;
  CONST UINT8 *Menu = Info->OpcodeMenu;

  SpiWrite32(R_SPI_OPCODE_MENU, (UINT32)Menu[0] | (UINT32)Menu[1] << 8 | (UINT32)Menu[2] << 16 | (UINT32)Menu[3] << 24);
  SpiWrite32(R_SPI_OPCODE_MENU_UPPER,
             (UINT32)Menu[4] | (UINT32)Menu[5] << 8 | (UINT32)Menu[6] << 16 | (UINT32)Menu[7] << 24);
  SpiWrite16(R_SPI_OPCODE_TYPES, Info->OpcodeTypes);
  SpiWrite16(R_SPI_PREFIX_OPCODES, (UINT16)(Info->PrefixOpcodes[0] | Info->PrefixOpcodes[1] << 8));
  // The ID is always read with the JEDEC read-ID in slot 0, whatever ID opcode the record lists.
  SpiWrite16(R_SPI_OPCODE_TYPES, SPI_ID_READ_OPCODE_TYPES);
  SpiWrite32(R_SPI_OPCODE_MENU, SPI_ID_READ_OPCODE_MENU);

  UINT32 Caps = SpiComponentCapabilities(Info);
  SpiWrite32(R_SPI_COMPONENT_CAPS_LOWER, Caps);
  SpiWrite32(R_SPI_COMPONENT_CAPS_UPPER, Caps);

  if (Device->Id != GENERIC_SPI_FLASH_ID) {
    // Bytes the part is not asked for keep this 0, so a short ID compares whole.
    SpiWrite32(R_SPI_DATA0, 0);
    UINT8 IdBytes = (UINT8)((Info->Flags & SPI_FLASH_FLAG_ID_BYTES_MASK) >> SPI_FLASH_FLAG_ID_BYTES_SHIFT);
    // A failed cycle leaves no ID in SPI_DATA0; the comparison below rejects the record then.
    SpiRunCycle(0, (UINT8)(IdBytes - 1), 0, FALSE, TRUE, TRUE);
    if (SpiRead32(R_SPI_DATA0) != Device->Id) return EFI_UNSUPPORTED;
  }

  if (!SkipSpiModeRestore) {
    UINT64 Mode = mSpiBase + R_SPI_MODE_CONTROL;
    RegWrite8(Mode, (UINT8)(RegRead8(Mode) & ~B_SPI_MODE_FIELD));
  }

  if (SpiRead32(R_SPI_FLASH_STATUS) & B_SPI_FLASH_STATUS_DESCRIPTOR_VALID) {
    SpiWrite32(R_SPI_DESCRIPTOR_SELECT, V_SPI_DESCRIPTOR_MAP);
    SpiRead32(R_SPI_DESCRIPTOR_DATA);
    SpiDecodeFlashSize(Device, Info);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SpiRunCycle(UINT32 Address, UINT8 CountMinusOne, UINT8 OpcodeSlot, BOOLEAN PrefixSlot, BOOLEAN Atomic,
                       BOOLEAN DataPhase) {
  // The value of each field of mSpiCycleFields, in its order; each is cut to its field's mask.
  UINT8 Values[] = {CountMinusOne, OpcodeSlot, PrefixSlot != 0, Atomic != 0, DataPhase != 0, 1};
  static_assert(sizeof(Values) == sizeof(mSpiCycleFields) / sizeof(mSpiCycleFields[0]));
  // A controller still busy with an earlier cycle is not given another one.
  EFI_STATUS Status = SpiWaitIdle();
  if (EFI_ERROR(Status)) return Status;
  SpiWrite32(R_SPI_FLASH_ADDRESS, Address);
  for (UINTN Index = 0; Index < sizeof(Values); Index++) {
    SPI_CONTROL_FIELD Field = mSpiCycleFields[Index];
    SpiSetControl((UINT32)Field.Mask << Field.Shift, (UINT32)Values[Index] << Field.Shift);
  }
  return SpiWaitDone();
}

EFI_STATUS SpiWaitIdle(VOID) { return SpiPollStatus(B_SPI_SW_CYCLE_IN_PROGRESS, FALSE, 0); }

EFI_STATUS SpiWaitDone(VOID) {
  // Past the time-out the cycle is abandoned: the controller has no abort, and the next
  // SpiWaitIdle refuses to start another cycle while this one is still in progress.
  return SpiPollStatus(B_SPI_SW_CYCLE_DONE | B_SPI_SW_CYCLE_ERROR, TRUE, B_SPI_SW_CYCLE_ERROR | B_SPI_SW_ACCESS_ERROR);
}

VOID SpiDecodeFlashSize(FLASH_DEVICE *Device, SPI_FLASH_INFO *Info) {
  SpiWrite32(R_SPI_DESCRIPTOR_SELECT, V_SPI_DESCRIPTOR_COMPONENT);
  UINT8 Density = (UINT8)SpiRead32(R_SPI_DESCRIPTOR_DATA) & B_SPI_COMPONENT_DENSITY;
  if (Device->Id != GENERIC_SPI_FLASH_ID) return;
  // Density code D names a part of 512 KB << D bytes, which is 0x10000 << SizeCode for SizeCode D + 3.
  // Codes 6 and 7 name no size: 0 bytes, and a size code that fits no part.
  UINT32 Size = 0;
  UINT8 SizeCode = FLASH_SIZE_CODE_UNKNOWN;
  if (Density < 6) {
    SizeCode = (UINT8)(Density + 3);
    Size = 0x10000u << SizeCode;
  }
  Info->FlashSize = Size;
  Device->SizeCode = SizeCode;
  UINT32 BlockBytes = (UINT32)Device->BlockSize * 256;
  // A record without a block size keeps its count rather than dividing by zero.
  if (BlockBytes != 0) Device->BlockCount = (UINT16)(Size / BlockBytes);
}

}  // extern "C"

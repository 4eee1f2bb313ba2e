// The SPI flash controller of the system-on-chip: a 512-byte register window whose base the LPC
// bridge holds. Identification of SPI records programs its opcode menu and component capabilities
// and reads the part's JEDEC ID through a software-sequenced cycle.
#pragma once

#include "flash/flash_device.h"
#include "platform/uefi/base_types.h"

// LPC bridge, bus 0 device 31 function 0.
#define R_LPC_SPI_BASE 0x54               // 31:9 SPI register base, 8:0 masked off
#define B_LPC_SPI_BASE_ADDRESS 0xFFFFFE00u
#define SPI_RUNTIME_WINDOW_LENGTH 0x1000  // what is marked for runtime mapping

// Registers at mSpiBase + offset, each accessed with the width given.
#define R_SPI_FLASH_STATUS 0x04  // 32
#define   B_SPI_FLASH_STATUS_DESCRIPTOR_VALID 0x00004000u  // 14
#define R_SPI_FLASH_ADDRESS 0x08  // 32
#define R_SPI_DATA0 0x10          // 32, first byte received in 7:0
#define R_SPI_SW_STATUS_CONTROL 0x90  // status read and cleared as 16 bits, control set as 32
#define   B_SPI_SW_CYCLE_IN_PROGRESS 0x0001u  // 0
#define   B_SPI_SW_CYCLE_DONE 0x0004u         // 2, write 1 to clear
#define   B_SPI_SW_CYCLE_ERROR 0x0008u        // 3, write 1 to clear
#define   B_SPI_SW_ACCESS_ERROR 0x0010u       // 4, write 1 to clear
#define   B_SPI_SW_STATUS_CLEAR 0x001Cu       // 4:2
#define   B_SPI_SW_GO 0x00000200u             // 9
#define   N_SPI_SW_GO 9
#define   B_SPI_SW_ATOMIC 0x00000400u         // 10
#define   N_SPI_SW_ATOMIC 10
#define   B_SPI_SW_PREFIX_SLOT 0x00000800u    // 11
#define   N_SPI_SW_PREFIX_SLOT 11
#define   B_SPI_SW_OPCODE_SLOT 0x00007000u    // 14:12
#define   N_SPI_SW_OPCODE_SLOT 12
#define   B_SPI_SW_DATA_COUNT 0x003F0000u     // 21:16, bytes minus one
#define   N_SPI_SW_DATA_COUNT 16
#define   B_SPI_SW_DATA_PHASE 0x00400000u     // 22
#define   N_SPI_SW_DATA_PHASE 22
#define R_SPI_PREFIX_OPCODES 0x94    // 16: prefix 0 in 7:0, prefix 1 in 15:8
#define R_SPI_OPCODE_TYPES 0x96      // 16: two bits a slot, slot 0 in 1:0
#define R_SPI_OPCODE_MENU 0x98       // 32: slots 0 to 3, slot 0 in 7:0
#define R_SPI_OPCODE_MENU_UPPER 0x9C  // 32: slots 4 to 7
#define R_SPI_DESCRIPTOR_SELECT 0xB0  // 32
#define   V_SPI_DESCRIPTOR_MAP 0x00000004u        // section 0 (signature and map), word 1
#define   V_SPI_DESCRIPTOR_COMPONENT 0x00001000u  // section 1 (components), word 0
#define R_SPI_DESCRIPTOR_DATA 0xB4        // 32, the word selected through 0xB0
#define   B_SPI_COMPONENT_DENSITY 0x07u  // 2:0 density of the first component
#define R_SPI_COMPONENT_CAPS_LOWER 0xC4  // 32
#define R_SPI_COMPONENT_CAPS_UPPER 0xC8  // 32, same value as the lower
#define   B_SPI_CAPS_ERASE_SIZE 0x00000003u    // 1:0 0 = 256 B, 1 = 4 KB, 3 = 64 KB
#define   B_SPI_CAPS_WRITE_64_BYTES 0x00000004u  // 2
#define   B_SPI_CAPS_STATUS_WRITE 0x00000008u  // 3 (enable-status-write prefix)
#define   B_SPI_CAPS_WRITE_ENABLE 0x00000010u  // 4 (write-enable prefix)
#define   N_SPI_CAPS_ERASE_OPCODE 8            // 15:8
#define R_SPI_MODE_CONTROL 0xFC  // 8
#define   B_SPI_MODE_FIELD 0x0Cu  // 3:2

// Menu slots 0 to 3 as every identification leaves them: read ID, read, page program, write status.
#define SPI_ID_READ_OPCODE_MENU 0x0102039Fu
// Their types 00, 10, 11, 01; slots 4 to 7 become 10, 00, 11, 11.
#define SPI_ID_READ_OPCODE_TYPES 0xF278u

#define SPI_PREFIX_WRITE_ENABLE 0x06
#define SPI_PREFIX_ENABLE_STATUS_WRITE 0x50

extern "C" {
// Build-time settings, read at run time (see MinimumSystemTableRevision).
extern volatile CONST BOOLEAN SkipSpiModeRestore;
extern volatile CONST UINT32 FlashBaseAddress;
extern UINT64 mSpiBase;  // 0 when the LPC bridge holds no SPI base: no controller to program
extern UINT64 mFlashBaseAddress;

EFI_STATUS SpiInitialize(VOID);
EFI_STATUS SetSpiRuntimeAttribute(VOID);
EFI_STATUS IdentifySpiFlash(FLASH_DEVICE *Device);
// EFI_DEVICE_ERROR when the cycle failed, or when the controller stayed busy past the time-out.
EFI_STATUS SpiRunCycle(UINT32 Address, UINT8 CountMinusOne, UINT8 OpcodeSlot, BOOLEAN PrefixSlot, BOOLEAN Atomic,
                       BOOLEAN DataPhase);
EFI_STATUS SpiWaitIdle(VOID);
EFI_STATUS SpiWaitDone(VOID);
VOID SpiDecodeFlashSize(FLASH_DEVICE *Device, SPI_FLASH_INFO *Info);
}

// Every configuration database value the driver reads or writes, by token space and token number.
// The token spaces are in platform/guids.h.
#pragma once

// gSataTokenSpaceGuid
#define PCD_SATA_PORT_MAP 0x20000021u  // VOID*: 6-byte SATA_PORT_MAP_RECORD entries, ended by six zero bytes

// gIrqRoutingTokenSpaceGuid
#define PCD_IRQ_TABLE_DWORD 0x7000000Au   // VOID*: table of 4-byte entries, passed on as it is
#define PCD_IRQ_SLOT_ENTRIES 0x7000000Bu  // VOID*: 16-byte "$PIR" slot entries
#define PCD_IRQ_TABLE_BYTE 0x7000000Cu    // VOID*: table of 1-byte entries, passed on as it is
#define PCD_IRQ_TABLE_WORD 0x7000000Du    // VOID*: table of 2-byte entries, passed on as it is
#define PCD_IRQ_PLATFORM_DATA 0x7000000Eu  // VOID*: its address is handed out in the routing record

// gBootScriptTokenSpaceGuid
#define PCD_BOOT_SCRIPT_STATE 0x30000u      // UINT64: address of the boot script's state, ACPI NVS below 4 GiB
#define PCD_BOOT_SCRIPT_SMM_STATE 0x30001u  // UINT64: address of the boot script's state inside SMRAM

// The S3 boot script table as the platform's resume path reads it, and the state record that the
// drivers appending to one table share by its address. Records are packed one after another with no
// alignment; every record starts with a 16-bit opcode and an 8-bit length that counts the whole
// record. Multi-byte fields are little-endian.
#pragma once

#include "platform/uefi/base_types.h"

#define BOOT_SCRIPT_OPCODE_MEMORY_WRITE 0x0002u
#define BOOT_SCRIPT_OPCODE_TABLE_HEADER 0x00AAu
#define BOOT_SCRIPT_OPCODE_TERMINATE 0x00FFu

// Width codes of the PI boot script. The unit size is 1 << (width & 3) bytes; the FIFO variants
// write every unit to the same address, the fill variants write the first unit to every address.
#define BOOT_SCRIPT_WIDTH_UINT8 0u
#define BOOT_SCRIPT_WIDTH_UINT16 1u
#define BOOT_SCRIPT_WIDTH_UINT32 2u
#define BOOT_SCRIPT_WIDTH_UINT64 3u
#define BOOT_SCRIPT_WIDTH_FIFO_UINT8 4u
#define BOOT_SCRIPT_WIDTH_FIFO_UINT16 5u
#define BOOT_SCRIPT_WIDTH_FIFO_UINT32 6u
#define BOOT_SCRIPT_WIDTH_FIFO_UINT64 7u
#define BOOT_SCRIPT_WIDTH_FILL_UINT8 8u
#define BOOT_SCRIPT_WIDTH_FILL_UINT16 9u
#define BOOT_SCRIPT_WIDTH_FILL_UINT32 10u
#define BOOT_SCRIPT_WIDTH_FILL_UINT64 11u
#define BOOT_SCRIPT_WIDTH_MAXIMUM 12u

// A record's length is one byte, so a memory write carries at most 255 - 19 data bytes.
#define BOOT_SCRIPT_MAXIMUM_DATA_LENGTH 236u

#pragma pack(push, 1)

struct BOOT_SCRIPT_RECORD_HEAD {
  UINT16 OpCode;
  UINT8 Length;
};

struct BOOT_SCRIPT_TABLE_HEADER {
  UINT16 OpCode;  // BOOT_SCRIPT_OPCODE_TABLE_HEADER
  UINT8 Length;   // 13
  UINT16 Reserved;
  UINT32 TableLength;  // 0 until the table is first closed, then every byte up to and including the terminate record
  UINT8 Reserved2[4];
};

// Followed by unit size x Count data bytes.
struct BOOT_SCRIPT_MEMORY_WRITE {
  UINT16 OpCode;  // BOOT_SCRIPT_OPCODE_MEMORY_WRITE
  UINT8 Length;   // 19 + data length
  UINT32 Width;
  UINT32 Count;
  UINT64 Address;
};

struct BOOT_SCRIPT_TERMINATE {
  UINT16 OpCode;  // BOOT_SCRIPT_OPCODE_TERMINATE
  UINT8 Length;   // 3
};

// Shared by every driver that appends to the table; the first to load allocates it in ACPI NVS
// memory below 4 GiB and publishes its address in the configuration database.
struct BootScriptState {
  UINT64 TableAddress;  // 0 until the first record is reserved
  UINT32 UsedLength;    // header and records, without the terminate record
  UINT16 PageCount;
  UINT8 Locked;   // closed and saved to the lock boxes at DXE SMM ready-to-lock
  UINT8 InSmram;  // set on the SMRAM copy once an SMM instance took the table over
};

#pragma pack(pop)

static_assert(sizeof(BOOT_SCRIPT_RECORD_HEAD) == 3);
static_assert(sizeof(BOOT_SCRIPT_TABLE_HEADER) == 13);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Length) == 2);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength) == 5);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Reserved2) == 9);
static_assert(sizeof(BOOT_SCRIPT_MEMORY_WRITE) == 19);
static_assert(offsetof(BOOT_SCRIPT_MEMORY_WRITE, Length) == 2);
static_assert(offsetof(BOOT_SCRIPT_MEMORY_WRITE, Width) == 3);
static_assert(offsetof(BOOT_SCRIPT_MEMORY_WRITE, Count) == 7);
static_assert(offsetof(BOOT_SCRIPT_MEMORY_WRITE, Address) == 11);
static_assert(sizeof(BOOT_SCRIPT_TERMINATE) == 3);
static_assert(sizeof(BootScriptState) == 16);
static_assert(offsetof(BootScriptState, UsedLength) == 8);
static_assert(offsetof(BootScriptState, PageCount) == 12);
static_assert(offsetof(BootScriptState, Locked) == 14);
static_assert(offsetof(BootScriptState, InSmram) == 15);

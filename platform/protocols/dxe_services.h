// The PI DXE services table (found in the configuration table under DXE_SERVICES_TABLE_GUID).
#pragma once

#include "platform/uefi/system_table.h"

// An entry of this type holds its place but cannot be called; it needs a real signature first, of
// the same pointer size.
typedef VOID *EFI_DXE_SERVICE;  // members the driver never calls

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_DXE_SERVICE AddMemorySpace;
  EFI_DXE_SERVICE AllocateMemorySpace;
  EFI_DXE_SERVICE FreeMemorySpace;
  EFI_DXE_SERVICE RemoveMemorySpace;
  EFI_DXE_SERVICE GetMemorySpaceDescriptor;
  EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                               UINT64 Attributes);
  EFI_DXE_SERVICE GetMemorySpaceMap;
  EFI_DXE_SERVICE AddIoSpace;
  EFI_DXE_SERVICE AllocateIoSpace;
  EFI_DXE_SERVICE FreeIoSpace;
  EFI_DXE_SERVICE RemoveIoSpace;
  EFI_DXE_SERVICE GetIoSpaceDescriptor;
  EFI_DXE_SERVICE GetIoSpaceMap;
  EFI_DXE_SERVICE Dispatch;
  EFI_DXE_SERVICE Schedule;
  EFI_DXE_SERVICE Trust;
  EFI_DXE_SERVICE ProcessFirmwareVolume;
  EFI_DXE_SERVICE SetMemorySpaceCapabilities;
};
// The 0x18-byte table header and five pointers come first: 0x18 + 5 * 8 = 0x40.
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
static_assert(sizeof(EFI_DXE_SERVICES) == 0x18 + 18 * 8);

// The text is read low byte first, so 0x44, the letter D, is the first byte in memory.
#define DXE_SERVICES_SIGNATURE 0x565245535f455844ULL  // "DXE_SERV"

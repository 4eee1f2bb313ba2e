// The chipset services protocol: a 112-byte table that other drivers of the platform are built
// against, so every slot keeps its offset. Null slots offer no service.
#pragma once

#include "platform/uefi/base_types.h"

// An incomplete type is enough here because the protocol passes only pointers to the record.
struct IRQ_ROUTING_RECORD;

typedef EFI_STATUS(EFIAPI *CHIPSET_SATA_PORT_RESET)(UINTN PortNumber);
typedef EFI_STATUS(EFIAPI *CHIPSET_PROGRAM_SUBSYSTEM_ID)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId,
                                                         UINT16 DeviceId, UINT32 SubsystemIds);
// Returns two separate answers: the status tells whether the query worked, and Policy receives the
// result.
typedef EFI_STATUS(EFIAPI *CHIPSET_QUERY_PCI_CONTROLLER_POLICY)(EFI_HANDLE ControllerHandle, BOOLEAN *Policy);
// The unused parameters hold their places in the argument list. Removing one would shift the
// registers and stack slots of those after it, and Policy would be taken from the wrong position.
typedef EFI_STATUS(EFIAPI *CHIPSET_QUERY_PCI_FUNCTION_POLICY)(UINTN Unused1, UINTN Bus, UINTN Device,
                                                              UINTN Function, UINTN Unused5, UINTN Unused6,
                                                              BOOLEAN *Policy);
// The three table and count pairs come in the order 4, 2, 1. The table pointers share the type
// VOID **, so the compiler does not notice when two of them are swapped.
typedef EFI_STATUS(EFIAPI *CHIPSET_GET_IRQ_ROUTING_INFORMATION)(VOID **Table4, UINT8 *Count4, VOID **Table2,
                                                                UINT8 *Count2, VOID **Table1, UINT8 *Count1,
                                                                IRQ_ROUTING_RECORD **Record);
// Count is 64 bits wide here but one byte in CHIPSET_BUILD_FLASH_REGION_LIST. A caller must supply
// a variable of the matching width, or the write through the pointer covers the wrong number of
// bytes.
typedef EFI_STATUS(EFIAPI *CHIPSET_GET_FLASH_REGION_TABLE)(VOID **Table, UINT64 *Count, VOID **Block);
typedef EFI_STATUS(EFIAPI *CHIPSET_BUILD_FLASH_REGION_LIST)(VOID **List, UINT8 *Count);

// After the 8-byte head, slot n lies at offset 8 * n: slot 9 is at 72 and slot 13, the last, at
// 104.
struct CHIPSET_SERVICES_PROTOCOL {
  UINT32 Size;
  // Fills the four bytes before slot 1, whose pointer needs 8-byte alignment.
  UINT32 Reserved;
  CHIPSET_SATA_PORT_RESET SataPortReset;                          // slot 1
  // The untyped slots must stay even when null, since removing one moves every later service down
  // by 8 bytes.
  VOID *Slot2;
  VOID *Slot3;
  VOID *Slot4;
  CHIPSET_PROGRAM_SUBSYSTEM_ID ProgramSubsystemId;                // slot 5
  CHIPSET_QUERY_PCI_CONTROLLER_POLICY QueryPciControllerPolicy;  // slot 6
  VOID *Slot7;
  VOID *Slot8;
  CHIPSET_QUERY_PCI_FUNCTION_POLICY QueryPciFunctionPolicy;      // slot 9
  VOID *Slot10;
  CHIPSET_GET_IRQ_ROUTING_INFORMATION GetIrqRoutingInformation;  // slot 11
  CHIPSET_GET_FLASH_REGION_TABLE GetFlashRegionTable;            // slot 12
  CHIPSET_BUILD_FLASH_REGION_LIST BuildFlashRegionList;          // slot 13
};
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Size) == 0);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, SataPortReset) == 8);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot2) == 16);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot3) == 24);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot4) == 32);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, ProgramSubsystemId) == 40);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, QueryPciControllerPolicy) == 48);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot7) == 56);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot8) == 64);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, QueryPciFunctionPolicy) == 72);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, Slot10) == 80);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, GetIrqRoutingInformation) == 88);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, GetFlashRegionTable) == 96);
static_assert(offsetof(CHIPSET_SERVICES_PROTOCOL, BuildFlashRegionList) == 104);
// Catches a slot added at the end, which the offset checks above would let through: 8 + 13 * 8 =
// 112.
static_assert(sizeof(CHIPSET_SERVICES_PROTOCOL) == 112);

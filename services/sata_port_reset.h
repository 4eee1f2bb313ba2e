// SATA port reset (slot 1 of the chipset services protocol): the port's enable bit in the SATA
// controller's port control register is cleared and set again.
#pragma once

#include "platform/uefi/base_types.h"

// The system-on-chip's SATA controller.
#define SATA_BUS 0u
#define SATA_DEVICE 19u
#define SATA_FUNCTION 0u

// SATA controller configuration registers.
#define R_SATA_SCC 0x0Au  // sub-class code, 8 bits
#define   V_SATA_SCC_IDE 0x01u
#define   V_SATA_SCC_RAID 0x04u
#define   V_SATA_SCC_AHCI 0x06u
#define R_SATA_PCS 0x92u  // port control and status, 16 bits
#define   B_SATA_PCS_PORT_ENABLE 0x00FFu  // 7:0, one enable bit per port

#define SATA_PORT_COUNT 8u       // ports 6 and 7 have no enable bit
#define SATA_PORT_RESET_STALL_US 400u

// An entry of the SATA port map in the configuration database, naming the PCI function that
// owns a port in IDE mode. The map ends with an entry of six zero bytes.
struct SATA_PORT_MAP_RECORD {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Reserved[2];
  UINT8 Port;
};
static_assert(sizeof(SATA_PORT_MAP_RECORD) == 6);
static_assert(offsetof(SATA_PORT_MAP_RECORD, Function) == 2);
static_assert(offsetof(SATA_PORT_MAP_RECORD, Port) == 5);

extern "C" {
extern CONST UINT16 mSataPortBitsAhci[SATA_PORT_COUNT];
extern CONST UINT16 mSataPortBitsIde[SATA_PORT_COUNT];

EFI_STATUS EFIAPI SataPortReset(UINTN PortNumber);
}

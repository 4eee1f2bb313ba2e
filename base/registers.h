// Register access: each routine is exactly one access of its width between two compiler fences
// (RegOr16 is one read and one write). Addresses are physical; the firmware maps them one to one.
#pragma once

#include "platform/uefi/base_types.h"

// PCI Express configuration space of the system-on-chip.
#define PCIE_CONFIG_BASE 0xE0000000ULL
#define PCIE_CONFIG_OFFSET(Bus, Device, Function, Register)                                   \
  (((UINT64)(Bus) << 20) + ((UINT64)(Device) << 15) + ((UINT64)(Function) << 12) + (UINT64)(Register))
#define PCIE_CONFIG_ADDRESS(Bus, Device, Function, Register) \
  (PCIE_CONFIG_BASE + PCIE_CONFIG_OFFSET(Bus, Device, Function, Register))
// A device above 31 or a function above 7 would carry into the next field of the address and
// reach another function, or leave the configuration window.
#define PCI_MAX_DEVICE 31
#define PCI_MAX_FUNCTION 7
#define PCI_FUNCTION_EXISTS(Device, Function) ((Device) <= PCI_MAX_DEVICE && (Function) <= PCI_MAX_FUNCTION)

extern "C" {
// A compiler barrier only: no access moves across it and no fence instruction is issued. Inline,
// so that each register routine is its one access of the hardware facade and nothing more.
inline VOID RegisterFence(VOID) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

UINT8 RegRead8(UINT64 Address);
UINT16 RegRead16(UINT64 Address);
UINT32 RegRead32(UINT64 Address);
UINT8 RegWrite8(UINT64 Address, UINT8 Value);
UINT16 RegWrite16(UINT64 Address, UINT16 Value);
UINT32 RegWrite32(UINT64 Address, UINT32 Value);
UINT16 RegOr16(UINT64 Address, UINT16 Bits);
UINT16 PcieConfigRead16(UINT64 Offset);
UINT32 PortRead32(UINT16 Port);
}

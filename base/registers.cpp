/*
 * Brackets each hardware-facade access with compiler fences, so the compiler keeps register
 * accesses in program order with the memory accesses around them.
 */
#include "base/registers.h"

#include "platform/hardware.h"

extern "C" {

UINT8 RegRead8(UINT64 Address) {
  RegisterFence();
  UINT8 Value = HwMmioRead8(Address);
  RegisterFence();
  return Value;
}

UINT16 RegRead16(UINT64 Address) {
  RegisterFence();
  UINT16 Value = HwMmioRead16(Address);
  RegisterFence();
  return Value;
}

UINT32 RegRead32(UINT64 Address) {
  RegisterFence();
  UINT32 Value = HwMmioRead32(Address);
  RegisterFence();
  return Value;
}

// Returns the value passed in; the register is not read back.
UINT8 RegWrite8(UINT64 Address, UINT8 Value) {
  RegisterFence();
  HwMmioWrite8(Address, Value);
  RegisterFence();
  return Value;
}

UINT16 RegWrite16(UINT64 Address, UINT16 Value) {
  RegisterFence();
  HwMmioWrite16(Address, Value);
  RegisterFence();
  return Value;
}

UINT32 RegWrite32(UINT64 Address, UINT32 Value) {
  RegisterFence();
  HwMmioWrite32(Address, Value);
  RegisterFence();
  return Value;
}

// Not atomic: a register change between the read and the write is overwritten. With 0x0011 read
// and Bits 0x0100, 0x0111 is written.
UINT16 RegOr16(UINT64 Address, UINT16 Bits) { return RegWrite16(Address, (UINT16)(RegRead16(Address) | Bits)); }

// Offset is relative to the window: 0xF8002 (device 31, register 2) reads 0xE00F8002.
UINT16 PcieConfigRead16(UINT64 Offset) { return RegRead16(PCIE_CONFIG_BASE + Offset); }

UINT32 PortRead32(UINT16 Port) {
  RegisterFence();
  UINT32 Value = HwIoRead32(Port);
  RegisterFence();
  return Value;
}
}

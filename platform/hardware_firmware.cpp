// Firmware backend of the hardware facade: one fixed instruction form per width, volatile, with a
// memory clobber so the compiler neither merges nor moves the access.
#include "platform/hardware.h"

extern "C" {
UINT8 HwMmioRead8(UINT64 Address) {
  UINT8 Value;
  __asm__ __volatile__("movb (%1), %0" : "=q"(Value) : "r"(Address) : "memory");
  return Value;
}
UINT16 HwMmioRead16(UINT64 Address) {
  UINT16 Value;
  __asm__ __volatile__("movw (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}
UINT32 HwMmioRead32(UINT64 Address) {
  UINT32 Value;
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
  return Value;
}
VOID HwMmioWrite8(UINT64 Address, UINT8 Value) {
  __asm__ __volatile__("movb %0, (%1)" : : "q"(Value), "r"(Address) : "memory");
}
VOID HwMmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ __volatile__("movw %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}
VOID HwMmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ __volatile__("movl %0, (%1)" : : "r"(Value), "r"(Address) : "memory");
}
UINT32 HwIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}
UINT64 HwReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
VOID HwSpinHint(VOID) { __asm__ __volatile__("pause" ::: "memory"); }
// The step marker does nothing on a board; its one `nop` keeps it a routine of its own, which the
// linker cannot fold into another empty function, so a simulator can set a breakpoint on it.
VOID HwTraceStep(CONST CHAR8 *Name, UINT8 Phase, UINT64 Status) { __asm__ __volatile__("nop"); }
}

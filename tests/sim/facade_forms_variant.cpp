// Firmware backends for test images, linked in place of platform/hardware_firmware.cpp.
// TOLVANE_FACADE_FORMS 1: every access takes another register form of the same instructions (REX
// registers, a high byte register, 16-bit operands) and leaves the whole destination register in
// mFormsRegister, so a test sees which bits the load changed. 2: the 32-bit read carries a
// displacement, a form the facade never uses. 3: the port read takes its port as an immediate,
// always 0x80 whatever the caller asks.
#include "platform/hardware.h"

extern "C" {

UINT64 mFormsRegister;

#if TOLVANE_FACADE_FORMS == 1
UINT8 HwMmioRead8(UINT64 Address) {
  UINT64 Register;
  // Into AH, with AL and the bits above AH holding a pattern the load must keep.
  __asm__ __volatile__("movabsq $0x1111111111115A5A, %%rax\n\tmovb (%1), %%ah"
                       : "=&a"(Register) : "S"(Address) : "memory");
  mFormsRegister = Register;
  return (UINT8)(Register >> 8);
}
UINT16 HwMmioRead16(UINT64 Address) {
  UINT64 Register;
  // Through R9 into R10W: REX.R and REX.B with the operand-size prefix.
  __asm__ __volatile__("movq %1, %%r9\n\tmovq $-1, %%r10\n\tmovw (%%r9), %%r10w\n\tmovq %%r10, %0"
                       : "=r"(Register) : "r"(Address) : "r9", "r10", "memory");
  mFormsRegister = Register;
  return (UINT16)Register;
}
UINT32 HwMmioRead32(UINT64 Address) {
  UINT64 Register;
  // Into R11D, which clears R11's upper half.
  __asm__ __volatile__("movq $-1, %%r11\n\tmovl (%1), %%r11d\n\tmovq %%r11, %0"
                       : "=r"(Register) : "r"(Address) : "r11", "memory");
  mFormsRegister = Register;
  return (UINT32)Register;
}
VOID HwMmioWrite8(UINT64 Address, UINT8 Value) {
  // From CH, through RDI.
  UINT32 Scratch = Value;
  __asm__ __volatile__("movb %%cl, %%ch\n\tmovb $0, %%cl\n\tmovb %%ch, (%%rdi)"
                       : "+c"(Scratch) : "D"(Address) : "memory");
}
VOID HwMmioWrite16(UINT64 Address, UINT16 Value) {
  __asm__ __volatile__("movq %0, %%r8\n\tmovw %1, %%r9w\n\tmovw %%r9w, (%%r8)"
                       : : "r"(Address), "r"(Value) : "r8", "r9", "memory");
}
VOID HwMmioWrite32(UINT64 Address, UINT32 Value) {
  __asm__ __volatile__("movq %0, %%r15\n\tmovl %1, %%r14d\n\tmovl %%r14d, (%%r15)"
                       : : "r"(Address), "r"(Value) : "r14", "r15", "memory");
}
#else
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
#if TOLVANE_FACADE_FORMS == 2
  __asm__ __volatile__("movl 4(%1), %0" : "=r"(Value) : "r"(Address - 4) : "memory");
#else
  __asm__ __volatile__("movl (%1), %0" : "=r"(Value) : "r"(Address) : "memory");
#endif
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
#endif

UINT32 HwIoRead32(UINT16 Port) {
  UINT32 Value;
#if TOLVANE_FACADE_FORMS == 3
  __asm__ __volatile__("inl $0x80, %0" : "=a"(Value) : : "memory");
#else
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
#endif
  return Value;
}
UINT64 HwReadTsc(VOID) {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}
VOID HwSpinHint(VOID) { __asm__ __volatile__("pause" ::: "memory"); }
VOID HwTraceStep(CONST CHAR8 *Name, UINT8 Phase, UINT64 Status) { __asm__ __volatile__("nop"); }
}

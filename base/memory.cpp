// Block copies, comparisons and fills. The copy and the zero fill are the processor's string
// instructions at every length: `rep movsq` / `rep stosq` make exactly Length / 8 eight-byte moves
// or stores from the lowest address up, then `rep movsb` / `rep stosb` the last Length % 8 bytes,
// which is the fastest form of that sequence the processor offers without vector registers for
// the blocks the driver moves in bulk. Below a few hundred bytes the instructions' start-up costs
// more than a loop of the same moves would; one form is kept, for the image's size. The loops
// here are built with -fno-builtin and without loop-pattern distribution (see cmake/), so that
// none of them turns into a call of the routine it implements.
#include "base/memory.h"

extern "C" {

VOID *MemoryCopy(VOID *Destination, CONST VOID *Source, UINT64 Length) {
  if (Destination == Source) return Destination;
  UINTN Dst = (UINTN)Destination;
  UINTN Src = (UINTN)Source;
  // A length of 0 moves nothing on either path: every count is 0.
  if (Src >= Dst || Src + (Length - 1) < Dst) {
    UINT64 Words = Length / 8;
    __asm__ volatile(
        "rep movsq\n\t"
        "mov %[Bytes], %%rcx\n\t"
        "rep movsb"
        : "+D"(Dst), "+S"(Src), "+c"(Words)
        : [Bytes] "r"(Length % 8)
        : "memory");
  } else {
    // The source starts below the destination and reaches into it: one byte at a time from the
    // top down, with the direction flag set for the copy only (both calling conventions require
    // it clear at every call and return).
    Dst += Length - 1;
    Src += Length - 1;
    __asm__ volatile(
        "std\n\t"
        "rep movsb\n\t"
        "cld"
        : "+D"(Dst), "+S"(Src), "+c"(Length)
        :
        : "memory", "cc");
  }
  return Destination;
}

// Eight bytes at a time while both blocks have eight left and they are equal; then byte pairs,
// which finds the first difference inside the unequal word, or compares the last Length % 8.
// Only bytes inside the blocks are read: none when Length is 0.
INT64 MemoryCompare(CONST VOID *Left, CONST VOID *Right, UINT64 Length) {
  if (Left == Right) return 0;
  CONST UINT8 *L = (CONST UINT8 *)Left;
  CONST UINT8 *R = (CONST UINT8 *)Right;
  UINT64 i = 0;
  for (; i + 8 <= Length; i += 8) {
    UINT64 A, B;
    __builtin_memcpy(&A, L + i, 8);  // single unaligned 8-byte loads
    __builtin_memcpy(&B, R + i, 8);
    if (A != B) break;
  }
  for (; i < Length; ++i) {
    if (L[i] != R[i]) return (INT64)L[i] - (INT64)R[i];
  }
  return 0;
}

VOID *MemoryZero(VOID *Buffer, UINT64 Length) {
  UINTN Dst = (UINTN)Buffer;
  UINT64 Words = Length / 8;
  __asm__ volatile(
      "rep stosq\n\t"
      "mov %[Bytes], %%rcx\n\t"
      "rep stosb"
      : "+D"(Dst), "+c"(Words)
      : "a"(0ULL), [Bytes] "r"(Length % 8)
      : "memory");
  return Buffer;
}

VOID *MemoryFill(VOID *Buffer, UINT64 Length, UINT8 Value) {
  volatile UINT8 *Dst = (volatile UINT8 *)Buffer;  // one-byte stores, as many as asked for
  for (UINT64 i = 0; i < Length; ++i) Dst[i] = Value;
  return Buffer;
}

// The compiler may emit calls to these four for structure copies and initialisers. memcpy and
// memmove are MemoryCopy itself, which copies overlapping blocks correctly; memcmp is
// MemoryCompare, whose difference (-255 to 255) has the sign memcmp must give. memset takes its
// arguments in another order and is the compiler's own: it needs no volatile byte stores (those
// are MemoryFill's, for flash command writes), so it is one string store.
void *memcpy(void *Destination, const void *Source, size_t Length) __attribute__((alias("MemoryCopy")));
void *memmove(void *Destination, const void *Source, size_t Length) __attribute__((alias("MemoryCopy")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"  // int and INT64 results: the same register
#endif
int memcmp(const void *Left, const void *Right, size_t Length) __attribute__((alias("MemoryCompare")));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void *memset(void *Buffer, int Value, size_t Length) {
  UINTN Dst = (UINTN)Buffer;
  __asm__ volatile("rep stosb" : "+D"(Dst), "+c"(Length) : "a"(Value) : "memory");
  return Buffer;
}
}

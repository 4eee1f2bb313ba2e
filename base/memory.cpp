// Built with -fno-builtin and without loop-pattern distribution (see cmake/), so that none of
// these loops turns into a call of the routine it implements.
#include "base/memory.h"

extern "C" {

VOID *MemoryCopy(VOID *Destination, CONST VOID *Source, UINT64 Length) {
  if (Length == 0 || Destination == Source) return Destination;
  UINT8 *Dst = (UINT8 *)Destination;
  CONST UINT8 *Src = (CONST UINT8 *)Source;
  if (Src >= Dst || Src + (Length - 1) < Dst) {
    UINT64 Words = Length / 8;
    for (UINT64 i = 0; i < Words; ++i) {
      UINT64 Word;
      __builtin_memcpy(&Word, Src, 8);  // a single unaligned 8-byte load and store
      __builtin_memcpy(Dst, &Word, 8);
      Src += 8;
      Dst += 8;
    }
    for (UINT64 i = 0; i < Length % 8; ++i) Dst[i] = Src[i];
  } else {
    // The source starts below the destination and reaches into it: copy from the top down.
    for (UINT64 i = Length; i > 0; --i) Dst[i - 1] = Src[i - 1];
  }
  return Destination;
}

INT64 MemoryCompare(CONST VOID *Left, CONST VOID *Right, UINT64 Length) {
  if (Length == 0 || Left == Right) return 0;
  CONST UINT8 *L = (CONST UINT8 *)Left;
  CONST UINT8 *R = (CONST UINT8 *)Right;
  UINT64 i = 0;
  while (i + 1 < Length && L[i] == R[i]) ++i;
  return (INT64)L[i] - (INT64)R[i];
}

VOID *MemoryZero(VOID *Buffer, UINT64 Length) {
  UINT8 *Dst = (UINT8 *)Buffer;
  UINT64 Words = Length / 8;
  for (UINT64 i = 0; i < Words; ++i) {
    UINT64 Zero = 0;
    __builtin_memcpy(Dst, &Zero, 8);
    Dst += 8;
  }
  for (UINT64 i = 0; i < Length % 8; ++i) Dst[i] = 0;
  return Buffer;
}

VOID *MemoryFill(VOID *Buffer, UINT64 Length, UINT8 Value) {
  volatile UINT8 *Dst = (volatile UINT8 *)Buffer;  // one-byte stores, as many as asked for
  for (UINT64 i = 0; i < Length; ++i) Dst[i] = Value;
  return Buffer;
}

// The compiler may emit calls to these four for structure copies and initialisers.
void *memcpy(void *Destination, const void *Source, size_t Length) {
  return MemoryCopy(Destination, Source, Length);
}
void *memmove(void *Destination, const void *Source, size_t Length) {
  return MemoryCopy(Destination, Source, Length);
}
void *memset(void *Buffer, int Value, size_t Length) { return MemoryFill(Buffer, Length, (UINT8)Value); }
int memcmp(const void *Left, const void *Right, size_t Length) {
  INT64 Difference = MemoryCompare(Left, Right, Length);
  return Difference < 0 ? -1 : Difference > 0 ? 1 : 0;
}
}

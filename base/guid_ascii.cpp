/*
 * Builds GUID copies and comparisons from two unaligned eight-byte accesses per GUID, beside
 * byte-wise string helpers and a wrapping multiply.
 */
#include "base/guid_ascii.h"

extern "C" {

// Touches exactly three bytes: 01 02 03 gives 0x030201.
UINT32 LoadLe24(CONST VOID *Address) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Address;
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16);
}

// The processor is little-endian and loads and stores at any alignment: an eight-byte access is
// one instruction.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

UINT64 LoadLe64(CONST VOID *Address) {
  UINT64 Value;
  __builtin_memcpy(&Value, Address, 8);
  return Value;
}

UINT64 StoreLe64(VOID *Address, UINT64 Value) {
  __builtin_memcpy(Address, &Value, 8);
  return Value;
}

// The first half is stored before the second is loaded, so Destination must not start inside
// Source.
EFI_GUID *GuidCopy(EFI_GUID *Destination, CONST EFI_GUID *Source) {
  StoreLe64(Destination, LoadLe64(Source));
  StoreLe64((UINT8 *)Destination + 8, LoadLe64((CONST UINT8 *)Source + 8));
  return Destination;
}

BOOLEAN GuidEqual(CONST EFI_GUID *First, CONST EFI_GUID *Second) {
  return LoadLe64(First) == LoadLe64(Second) &&
         LoadLe64((CONST UINT8 *)First + 8) == LoadLe64((CONST UINT8 *)Second + 8);
}

// The terminator counts: "abc" gives 4.
UINT64 AsciiSize(CONST CHAR8 *String) {
  UINT64 Size = 1;
  while (*String++ != '\0') ++Size;
  return Size;
}

INT64 AsciiCompareN(CONST CHAR8 *First, CONST CHAR8 *Second, UINT64 Count) {
  if (Count == 0) return 0;
  // Stopping at Count 1 keeps the final read on the last permitted character: "abc" and "abd" with
  // Count 2 give 0.
  while (*First != '\0' && *First == *Second && Count > 1) {
    ++First;
    ++Second;
    --Count;
  }
  return (INT64)(INT8)*First - (INT64)(INT8)*Second;
}

UINT64 Multiply64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }
}

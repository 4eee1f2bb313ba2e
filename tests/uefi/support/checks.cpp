/*
 * Gathers formatted output in one shared line buffer and sends each finished line to QEMU's debug
 * port and the firmware console. Check, Skip and Note finish a half-written line before starting
 * their own, so their tags stand at the start of a line; Check and Skip also update the counts
 * that Verdict turns into a status. Init comes first, because it resets the counts and stores the
 * image handle and boot services that the command line and file helpers use. The buffer and counts
 * are plain globals without locking, so calls must not overlap.
 */
#include "tests/uefi/support/checks.h"

#include "platform/guids.h"

namespace uefi_test {

EFI_HANDLE gImage;
EFI_SYSTEM_TABLE *gSystemTable;
EFI_BOOT_SERVICES *gBoot;

namespace {

// QEMU's ISA debug console (-debugcon file:LOG -global isa-debugcon.iobase=0x402): its log is
// what the run script reads, since it holds exactly the bytes written and nothing of the
// console's screen handling.
constexpr UINT16 kDebugPort = 0x402;

constexpr EFI_GUID kSimpleFileSystemGuid = MakeGuid("964E5B22-6459-11D2-8E39-00A0C969723B");
constexpr EFI_GUID kFileInfoGuid = MakeGuid("09576E92-6D3F-11D2-8E39-00A0C969723B");

// Check and Skip keep gChecks equal to gPassed + gFailed + gSkipped.
UINTN gChecks, gPassed, gFailed, gSkipped;

// One output line is gathered here, then written in one piece to both outputs.
constexpr UINTN kLineMax = 512;
// Not null-terminated: gLineLength alone says how much of it is valid.
CHAR8 gLine[kLineMax];
UINTN gLineLength;

VOID FlushLine() {
  for (UINTN i = 0; i < gLineLength; ++i) Out8(kDebugPort, (UINT8)gLine[i]);
  if (gSystemTable != nullptr && gSystemTable->ConOut != nullptr) {
    // A pass of the loop adds at most two characters. It starts with n at most 511, so the
    // terminator lands at index 513 at the latest, the last element.
    CHAR16 Wide[kLineMax + 2];
    UINTN n = 0;
    for (UINTN i = 0; i < gLineLength; ++i) {
      // The console needs a carriage return to go back to column 0; the debug port gets the bare
      // newline.
      if (gLine[i] == '\n') Wide[n++] = u'\r';
      // Going through UINT8 stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
      Wide[n++] = (CHAR16)(UINT8)gLine[i];
      if (n >= kLineMax) break;
    }
    Wide[n] = 0;
    gSystemTable->ConOut->OutputString(gSystemTable->ConOut, Wide);
  }
  gLineLength = 0;
}

// Text reaches the outputs only when a newline arrives, so a Print without one stays in the buffer
// until a later call ends the line.
VOID PutChar(CHAR8 c) {
  // Keep two places free: a line cut short still ends with its newline.
  if (gLineLength < kLineMax - 2) gLine[gLineLength++] = c;
  if (c == '\n') FlushLine();
}

VOID PutString(CONST CHAR8 *s) {
  if (s == nullptr) s = "(null)";
  while (*s) PutChar(*s++);
}

// Collects digits from the lowest up, pads with zeros, then prints them backwards. For v = 0x2A,
// base 16 and minDigits 4 it stores A, 2, 0, 0 and prints 002A. The 24 places hold the longest
// 64-bit value in the bases used here, 20 decimal digits.
VOID PutUnsigned(UINT64 v, UINT32 base, UINTN minDigits) {
  CHAR8 digits[24];
  UINTN n = 0;
  // The body runs once even for v = 0, which therefore prints as 0.
  do {
    UINT32 d = (UINT32)(v % base);
    digits[n++] = (CHAR8)(d < 10 ? '0' + d : 'A' + d - 10);
    v /= base;
  } while (v != 0);
  while (n < minDigits && n < sizeof(digits)) digits[n++] = '0';
  while (n > 0) PutChar(digits[--n]);
}

VOID PutGuid(CONST EFI_GUID *g) {
  if (g == nullptr) return PutString("(null guid)");
  PutUnsigned(g->Data1, 16, 8);
  PutChar('-');
  PutUnsigned(g->Data2, 16, 4);
  PutChar('-');
  PutUnsigned(g->Data3, 16, 4);
  PutChar('-');
  for (int i = 0; i < 8; ++i) {
    // Data4 is split after its second byte, which gives the usual 8-4-4-4-12 grouping.
    if (i == 2) PutChar('-');
    PutUnsigned(g->Data4[i], 16, 2);
  }
}

VOID EndLine() {
  if (gLineLength > 0) PutChar('\n');
}

}  // namespace

// SystemTable must not be null, since its boot services pointer is read at once. Calling this
// again starts a new count and drops any unfinished line.
VOID Init(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImage = ImageHandle;
  gSystemTable = SystemTable;
  gBoot = SystemTable->BootServices;
  gChecks = gPassed = gFailed = gSkipped = 0;
  gLineLength = 0;
}

// Walks the format once and takes one argument for each conversion except %%. The argument types
// must match exactly, because nothing here can detect a mismatch and all later arguments would be
// misread.
VOID PrintV(CONST CHAR8 *f, va_list ap) {
  for (; *f; ++f) {
    if (*f != '%') {
      PutChar(*f);
      continue;
    }
    ++f;
    // A width of zero-padded digits, for %x only ("%04x").
    UINTN Width = 0;
    while (*f >= '0' && *f <= '9') Width = Width * 10 + (UINTN)(*f++ - '0');
    switch (*f) {
      case 's': PutString(va_arg(ap, CONST CHAR8 *)); break;
      case 'S': {
        CONST CHAR16 *w = va_arg(ap, CONST CHAR16 *);
        if (w == nullptr) {
          PutString("(null)");
          break;
        }
        // The line buffer holds 8-bit characters, so anything outside ASCII is shown as a question
        // mark.
        for (; *w; ++w) PutChar(*w < 0x80 ? (CHAR8)*w : '?');
        break;
      }
      case 'c': PutChar((CHAR8)va_arg(ap, int)); break;
      case 'd': {
        INT64 v = va_arg(ap, INT64);
        if (v < 0) {
          PutChar('-');
          // Negating in unsigned arithmetic also works for the smallest INT64, whose positive
          // value does not fit in INT64.
          PutUnsigned((UINT64)0 - (UINT64)v, 10, 1);
        } else {
          PutUnsigned((UINT64)v, 10, 1);
        }
        break;
      }
      case 'u': PutUnsigned(va_arg(ap, UINT64), 10, 1); break;
      case 'x':
        if (Width == 0) PutString("0x");
        PutUnsigned(va_arg(ap, UINT64), 16, Width == 0 ? 1 : Width);
        break;
      case 'p': PutString("0x"); PutUnsigned((UINT64)(UINTN)va_arg(ap, VOID *), 16, 1); break;
      case 'r': {
        EFI_STATUS s = va_arg(ap, EFI_STATUS);
        PutString(StatusName(s));
        PutString(" (0x");
        PutUnsigned(s, 16, 1);
        PutChar(')');
        break;
      }
      case 'g': PutGuid(va_arg(ap, CONST EFI_GUID *)); break;
      case '%': PutChar('%'); break;
      // A lone % at the end of the format has already moved f onto the terminator; returning here
      // keeps the loop's ++f from stepping past it.
      case 0: return;
      // An unknown conversion is echoed and takes no argument.
      default: PutChar('%'); PutChar(*f); break;
    }
  }
}

VOID Print(CONST CHAR8 *Format, ...) {
  va_list ap;
  va_start(ap, Format);
  PrintV(Format, ap);
  va_end(ap);
}

// Name is printed through %s, so a percent sign in it is harmless, while DetailFormat is
// interpreted as a format. A null or empty DetailFormat leaves out the colon as well.
BOOLEAN Check(BOOLEAN Passed, CONST CHAR8 *Name, CONST CHAR8 *DetailFormat, ...) {
  ++gChecks;
  if (Passed) ++gPassed; else ++gFailed;
  EndLine();
  Print("CHECK %s %s", Passed ? "PASS" : "FAIL", Name);
  if (DetailFormat != nullptr && *DetailFormat) {
    PutString(": ");
    va_list ap;
    va_start(ap, DetailFormat);
    PrintV(DetailFormat, ap);
    va_end(ap);
  }
  EndLine();
  return Passed;
}

VOID Skip(CONST CHAR8 *Name, CONST CHAR8 *ReasonFormat, ...) {
  ++gChecks;
  ++gSkipped;
  EndLine();
  Print("CHECK SKIP %s: ", Name);
  va_list ap;
  va_start(ap, ReasonFormat);
  PrintV(ReasonFormat, ap);
  va_end(ap);
  EndLine();
}

VOID Note(CONST CHAR8 *Format, ...) {
  EndLine();
  PutString("NOTE ");
  va_list ap;
  va_start(ap, Format);
  PrintV(Format, ap);
  va_end(ap);
  EndLine();
}

UINTN FailedChecks() { return gFailed; }

EFI_STATUS Verdict(CONST CHAR8 *Suite) {
  // Skipped checks do not count as success: a suite with 5 skipped and none passed gets FAIL and
  // EFI_ABORTED.
  BOOLEAN ok = gFailed == 0 && gPassed > 0;
  EndLine();
  Print("VERDICT %s %s checks=%u passed=%u failed=%u skipped=%u\n", Suite, ok ? "PASS" : "FAIL", gChecks, gPassed,
        gFailed, gSkipped);
  return ok ? EFI_SUCCESS : EFI_ABORTED;
}

CONST CHAR8 *StatusName(EFI_STATUS s) {
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_WRITE_PROTECTED: return "EFI_WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_NOT_STARTED: return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    case EFI_SECURITY_VIOLATION: return "EFI_SECURITY_VIOLATION";
    case EFI_INVALID_LANGUAGE: return "EFI_INVALID_LANGUAGE";
    // Codes without a name here are only classed by EFI_ERROR; %r prints the number beside the
    // text, so they can still be told apart.
    default: return EFI_ERROR(s) ? "error" : "warning";
  }
}

// Comparing raw bytes is exact because the GUID's fields, 4 + 2 + 2 + 8 bytes, leave no padding.
BOOLEAN GuidEqual(CONST EFI_GUID &A, CONST EFI_GUID &B) { return memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

UINTN Str16Length(CONST CHAR16 *S) {
  UINTN n = 0;
  while (S[n]) ++n;
  return n;
}

BOOLEAN Str16EqualsAscii(CONST CHAR16 *S, CONST CHAR8 *Ascii) {
  if (S == nullptr || Ascii == nullptr) return S == nullptr && Ascii == nullptr;
  for (;; ++S, ++Ascii) {
    // If one string is shorter, its terminator differs from the other's character, so the loop
    // stops before reading past either end.
    if (*S != (CHAR16)(UINT8)*Ascii) return FALSE;
    if (*S == 0) return TRUE;
  }
}

BOOLEAN Str16Equal(CONST CHAR16 *A, CONST CHAR16 *B) {
  if (A == nullptr || B == nullptr) return A == B;
  for (;; ++A, ++B) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

UINTN AsciiLength(CONST CHAR8 *S) {
  UINTN n = 0;
  while (S[n]) ++n;
  return n;
}

// Unlike the CHAR16 comparisons, this one takes no null pointers.
BOOLEAN AsciiEqual(CONST CHAR8 *A, CONST CHAR8 *B) {
  for (;; ++A, ++B) {
    if (*A != *B) return FALSE;
    if (*A == 0) return TRUE;
  }
}

BOOLEAN CommandLineHasWord(CONST CHAR8 *Word) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  if (EFI_ERROR(gBoot->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid, (VOID **)&Self)) ||
      Self->LoadOptions == nullptr) {
    return FALSE;
  }
  CONST CHAR16 *Text = (CONST CHAR16 *)Self->LoadOptions;
  // LoadOptionsSize is in bytes. The search is bounded by this length and not by a terminator,
  // which the options may lack.
  UINTN Length = Self->LoadOptionsSize / sizeof(CHAR16), n = AsciiLength(Word);
  for (UINTN i = 0; i + n <= Length; ++i) {
    if (i > 0 && Text[i - 1] != u' ') continue;
    UINTN j = 0;
    while (j < n && Text[i + j] == (CHAR16)(UINT8)Word[j]) ++j;
    // The length test comes first so that Text[i + n] is read only inside the buffer. In "test.efi
    // fast", the word "fast" matches at i = 9, after the space at 8; "fas" does not, as a "t"
    // follows it.
    if (j == n && (i + n == Length || Text[i + n] == u' ' || Text[i + n] == 0)) return TRUE;
  }
  return FALSE;
}

// Goes from this image to its device, that device's file system, the root directory and then the
// file. On success the caller owns *Buffer and releases it with FreePool; *Size is written only on
// success.
EFI_STATUS ReadFile(CONST CHAR16 *Path, VOID **Buffer, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS s = gBoot->HandleProtocol(gImage, &gEfiLoadedImageProtocolGuid, (VOID **)&Self);
  if (EFI_ERROR(s)) return s;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  s = gBoot->HandleProtocol(Self->DeviceHandle, &kSimpleFileSystemGuid, (VOID **)&Fs);
  if (EFI_ERROR(s)) return s;
  EFI_FILE_PROTOCOL *Root = nullptr;
  s = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(s)) return s;
  EFI_FILE_PROTOCOL *File = nullptr;
  s = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(s)) {
    Root->Close(Root);
    return s;
  }
  // The file information starts with its own size and the file size, both 64-bit.
  UINT64 Info[64];
  // In and out: the buffer size going in, the bytes used coming back. The information ends with
  // the file name, so a very long name makes GetInfo fail, and that status is returned.
  UINTN InfoSize = sizeof(Info);
  s = File->GetInfo(File, &kFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(s)) {
    UINTN Length = Info[1];
    s = gBoot->AllocatePool(EfiBootServicesData, Length, Buffer);
    if (!EFI_ERROR(s)) {
      UINTN Read = Length;
      s = File->Read(File, &Read, *Buffer);
      // A short read is reported as success by the firmware, so it is turned into an error here
      // and no partial file is handed out.
      if (!EFI_ERROR(s) && Read != Length) s = EFI_LOAD_ERROR;
      if (EFI_ERROR(s)) {
        gBoot->FreePool(*Buffer);
        *Buffer = nullptr;
      } else {
        *Size = Length;
      }
    }
  }
  File->Close(File);
  Root->Close(Root);
  return s;
}

EFI_STATUS LoadImageFile(CONST CHAR16 *Path, EFI_HANDLE *Image) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS s = ReadFile(Path, &Buffer, &Size);
  if (EFI_ERROR(s)) return s;
  *Image = nullptr;
  s = gBoot->LoadImage(FALSE, gImage, nullptr, Buffer, Size, Image);
  // LoadImage places the image in memory of its own, so the file's bytes can go whether it
  // succeeded or not.
  gBoot->FreePool(Buffer);
  return s;
}

UINT8 In8(UINT16 Port) {
  UINT8 v;
  // The port is encoded as an immediate when it is a constant below 256 and goes in DX otherwise;
  // volatile keeps the read even if its result is unused.
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}

VOID Out8(UINT16 Port, UINT8 Value) { __asm__ volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

}  // namespace uefi_test

// Byte loops through volatile pointers, so that the compiler cannot turn them back into calls of
// the very routines they implement.
extern "C" {
// Copies upwards, so the ranges must not overlap with the destination above the source.
void *memcpy(void *Destination, const void *Source, size_t Length) {
  volatile UINT8 *d = (volatile UINT8 *)Destination;
  const volatile UINT8 *s = (const volatile UINT8 *)Source;
  for (size_t i = 0; i < Length; ++i) d[i] = s[i];
  return Destination;
}

void *memset(void *Buffer, int Value, size_t Length) {
  volatile UINT8 *d = (volatile UINT8 *)Buffer;
  for (size_t i = 0; i < Length; ++i) d[i] = (UINT8)Value;
  return Buffer;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7F.
int memcmp(const void *A, const void *B, size_t Length) {
  const volatile UINT8 *a = (const volatile UINT8 *)A;
  const volatile UINT8 *b = (const volatile UINT8 *)B;
  for (size_t i = 0; i < Length; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}
}

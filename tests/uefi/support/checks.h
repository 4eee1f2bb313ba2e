// Support for the UEFI images of the tests that run on a real firmware core: one line per check on
// the console and on the QEMU debug port, a verdict line, GUID and string helpers, file loading.
//
// Every line starts with a tag the run script reads from the debug port log:
//   "CHECK PASS <name>: <detail>"   "CHECK FAIL <name>: <detail>"   "CHECK SKIP <name>: <reason>"
//   "VERDICT <suite> PASS|FAIL checks=N passed=P failed=F skipped=S"
//   "NOTE <text>" for anything else worth keeping in the log.
#pragma once

#include <stdarg.h>

#include "platform/protocols/loaded_image.h"
#include "platform/uefi/system_table.h"

// Console output: only the first two members are called here.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CONST CHAR16 *String);
};

// File access through the simple file system of the device an image was loaded from.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CONST CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, CONST EFI_GUID *InformationType, UINTN *BufferSize,
                              VOID *Buffer);
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};

#define EFI_FILE_MODE_READ 0x0000000000000001ULL

namespace uefi_test {

extern EFI_HANDLE gImage;
extern EFI_SYSTEM_TABLE *gSystemTable;
extern EFI_BOOT_SERVICES *gBoot;

// Call first: keeps the image handle and the tables for everything below.
VOID Init(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// printf-like formatting, written to the debug port and, when there is one, the console.
// %s ASCII string, %S CHAR16 string, %c character, %d/%u decimal, %x hex (0x...; %04x: four digits, no prefix), %p pointer, %r status
// (name and value), %g EFI_GUID pointer. Integers are read as 64-bit: pass UINT64/INT64/UINTN
// (the Microsoft x64 convention leaves the upper half of a narrower argument undefined).
VOID Print(CONST CHAR8 *Format, ...);
VOID PrintV(CONST CHAR8 *Format, va_list Args);

// One check: its result is counted and printed as one line; returns Passed.
BOOLEAN Check(BOOLEAN Passed, CONST CHAR8 *Name, CONST CHAR8 *DetailFormat = "", ...);
// A check the firmware cannot serve: counted as skipped, with the reason.
VOID Skip(CONST CHAR8 *Name, CONST CHAR8 *ReasonFormat, ...);
VOID Note(CONST CHAR8 *Format, ...);
// The verdict line for everything checked so far; EFI_SUCCESS only when nothing failed and at
// least one check ran.
EFI_STATUS Verdict(CONST CHAR8 *Suite);
UINTN FailedChecks();

// Status names for the log.
CONST CHAR8 *StatusName(EFI_STATUS Status);

BOOLEAN GuidEqual(CONST EFI_GUID &A, CONST EFI_GUID &B);
UINTN Str16Length(CONST CHAR16 *S);
// A CHAR16 string equal to an ASCII string of the same length.
BOOLEAN Str16EqualsAscii(CONST CHAR16 *S, CONST CHAR8 *Ascii);
// Two CHAR16 strings equal (null pointers are equal only to each other).
BOOLEAN Str16Equal(CONST CHAR16 *A, CONST CHAR16 *B);
UINTN AsciiLength(CONST CHAR8 *S);
BOOLEAN AsciiEqual(CONST CHAR8 *A, CONST CHAR8 *B);

// TRUE when Word is one of the space-separated words of this image's load options (the shell's
// command line that started it).
BOOLEAN CommandLineHasWord(CONST CHAR8 *Word);

// Reads a whole file from the device this image was loaded from into boot services pool.
EFI_STATUS ReadFile(CONST CHAR16 *Path, VOID **Buffer, UINTN *Size);
// Loads a file of that device as an image (LoadImage from memory); StartImage is the caller's.
EFI_STATUS LoadImageFile(CONST CHAR16 *Path, EFI_HANDLE *Image);

// Memory-mapped and port access for the checks that look at hardware state directly.
UINT8 In8(UINT16 Port);
VOID Out8(UINT16 Port, UINT8 Value);

}  // namespace uefi_test

// The compiler may emit calls of these for structure copies and initialisers.
extern "C" {
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *A, const void *B, size_t Length);
}

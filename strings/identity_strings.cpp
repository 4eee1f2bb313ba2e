#include "strings/identity_strings.h"

#include "base/pool.h"
#include "base/registers.h"
#include "strings/hii_registration.h"

namespace {

// Offset of each kind's text in the version data table, by kind.
constexpr UINT8 VERSION_TEXT_OFFSETS[] = {
    VERSION_TABLE_FIRMWARE_VERSION_OFFSET,
    VERSION_TABLE_PRODUCT_OFFSET,
    VERSION_TABLE_CODE_BASE_VERSION_OFFSET,
};
static_assert(VERSION_TEXT_FIRMWARE_VERSION == 0 && VERSION_TEXT_PRODUCT == 1 && VERSION_TEXT_CODE_BASE_VERSION == 2);

// Each kind's text goes into the string of list B whose ID is the first identity ID plus the kind.
static_assert(STRING_ID_PRODUCT == STRING_ID_FIRMWARE_VERSION + VERSION_TEXT_PRODUCT);
static_assert(STRING_ID_CODE_BASE_VERSION == STRING_ID_FIRMWARE_VERSION + VERSION_TEXT_CODE_BASE_VERSION);

}  // namespace

extern "C" {

volatile CONST UINT32 VersionTableAddress = TOLVANE_VERSION_TABLE_ADDRESS;

EFI_STATUS ReadVersionText(UINT32 Kind, UINT64 *Length, CHAR16 *Buffer) {
  if (Buffer == nullptr || Length == nullptr || Kind > VERSION_TEXT_CODE_BASE_VERSION) return EFI_INVALID_PARAMETER;
  UINT64 Text = (UINT64)VersionTableAddress + VERSION_TEXT_OFFSETS[Kind];

  // The table lives in flash and is read one byte at a time. A text with no NUL before the top of
  // the window is unterminated: nothing past the window is read, and no buffer can hold it.
  UINT64 Size = 0;
  for (;;) {
    if (Text + Size > FLASH_WINDOW_TOP) {
      *Length = Size + 1;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (RegRead8(Text + Size) == 0) break;
    ++Size;
  }
  ++Size;  // the NUL

  UINT64 Capacity = *Length;
  *Length = Size;
  if (Size > Capacity) return EFI_BUFFER_TOO_SMALL;

  // Bytes above 0x7F are taken as Latin-1, the UCS-2 character of the same value.
  for (UINT64 Index = 0; Index < Size; ++Index) Buffer[Index] = (CHAR16)RegRead8(Text + Index);
  Buffer[Size - 1] = 0;
  return EFI_SUCCESS;
}

VOID SetIdentityStrings(EFI_HII_HANDLE HiiHandle) {
  for (UINT32 Kind = VERSION_TEXT_FIRMWARE_VERSION; Kind <= VERSION_TEXT_CODE_BASE_VERSION; ++Kind) {
    CHAR16 Text[IDENTITY_TEXT_CAPACITY];
    UINT64 Length = IDENTITY_TEXT_CAPACITY;
    // A text that cannot be read leaves the string as the database holds it.
    if (EFI_ERROR(ReadVersionText(Kind, &Length, Text))) continue;
    SetStringForAllLanguages(HiiHandle, (EFI_STRING_ID)(STRING_ID_FIRMWARE_VERSION + Kind), Text);
  }
}

EFI_STRING_ID SetStringForAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16 *Text) {
  CHAR8 *Languages = GetPackageListLanguages(HiiHandle);
  if (Languages == nullptr) return 0;

  // Every language called took the text, and there was at least one.
  BOOLEAN Set = FALSE;
  for (CHAR8 *Language = Languages;;) {
    CHAR8 *End = Language;
    while (*End != 0 && *End != ';') ++End;
    CHAR8 Separator = *End;
    *End = 0;
    if (End != Language) {
      Set = !EFI_ERROR(mHiiString->SetString(mHiiString, HiiHandle, StringId, Language, (EFI_STRING)Text, nullptr));
      if (!Set) break;
    }
    if (Separator == 0) break;
    Language = End + 1;
  }

  PoolRelease(Languages);
  return Set ? StringId : 0;
}

CHAR8 *GetPackageListLanguages(EFI_HII_HANDLE HiiHandle) {
  if (mHiiString == nullptr) return nullptr;
  UINTN Size = 0;
  if (mHiiString->GetLanguages(mHiiString, HiiHandle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  CHAR8 *Languages = (CHAR8 *)PoolAllocateZeroed(Size);
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(mHiiString->GetLanguages(mHiiString, HiiHandle, Languages, &Size))) {
    PoolRelease(Languages);
    return nullptr;
  }
  return Languages;
}
}

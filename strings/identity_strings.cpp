#include "strings/identity_strings.h"

#include "base/pool.h"
#include "base/registers.h"
#include "strings/hii_registration.h"

namespace {

struct IDENTITY_STRING {
  UINT32 Kind;
  EFI_STRING_ID StringId;
};

constexpr IDENTITY_STRING IDENTITY_STRINGS[] = {
    {VERSION_TEXT_FIRMWARE_VERSION, STRING_ID_FIRMWARE_VERSION},
    {VERSION_TEXT_PRODUCT, STRING_ID_PRODUCT},
    {VERSION_TEXT_CODE_BASE_VERSION, STRING_ID_CODE_BASE_VERSION},
};

}  // namespace

extern "C" {

volatile CONST UINT32 VersionTableAddress = TOLVANE_VERSION_TABLE_ADDRESS;

EFI_STATUS ReadVersionText(UINT32 Kind, UINT64 *Length, CHAR16 *Buffer) {
  if (Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;

  UINT64 Offset;
  switch (Kind) {
    case VERSION_TEXT_FIRMWARE_VERSION: Offset = VERSION_TABLE_FIRMWARE_VERSION_OFFSET; break;
    case VERSION_TEXT_PRODUCT: Offset = VERSION_TABLE_PRODUCT_OFFSET; break;
    case VERSION_TEXT_CODE_BASE_VERSION: Offset = VERSION_TABLE_CODE_BASE_VERSION_OFFSET; break;
    default: return EFI_INVALID_PARAMETER;
  }
  UINT64 Text = (UINT64)VersionTableAddress + Offset;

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
  for (const IDENTITY_STRING &Identity : IDENTITY_STRINGS) {
    CHAR16 Text[IDENTITY_TEXT_CAPACITY];
    UINT64 Length = IDENTITY_TEXT_CAPACITY;
    // A text that cannot be read leaves the string as the database holds it.
    if (EFI_ERROR(ReadVersionText(Identity.Kind, &Length, Text))) continue;
    SetStringForAllLanguages(HiiHandle, Identity.StringId, Text);
  }
}

EFI_STRING_ID SetStringForAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16 *Text) {
  CHAR8 *Languages = GetPackageListLanguages(HiiHandle);
  if (Languages == nullptr) return 0;

  BOOLEAN Called = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  for (CHAR8 *Language = Languages; *Language != 0 && !EFI_ERROR(Status);) {
    CHAR8 *End = Language;
    while (*End != 0 && *End != ';') ++End;
    BOOLEAN Last = *End == 0;
    *End = 0;
    if (End != Language) {
      Status = mHiiString->SetString(mHiiString, HiiHandle, StringId, Language, (EFI_STRING)Text, nullptr);
      Called = TRUE;
    }
    Language = Last ? End : End + 1;
  }

  PoolRelease(Languages);
  return Called && !EFI_ERROR(Status) ? StringId : 0;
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

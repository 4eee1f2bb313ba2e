// The firmware identity texts of the version data table, written into strings 11 to 13 of package
// list B in every language of the list.
#pragma once

#include "platform/protocols/hii.h"

// Physical address of the version data table in the memory-mapped firmware image.
#ifndef TOLVANE_VERSION_TABLE_ADDRESS
#define TOLVANE_VERSION_TABLE_ADDRESS 0xFFC42000u
#endif

// Kinds of text in the version data table, by the offset of their first byte.
#define VERSION_TEXT_FIRMWARE_VERSION 0
#define VERSION_TEXT_PRODUCT 1
#define VERSION_TEXT_CODE_BASE_VERSION 2
#define VERSION_TABLE_FIRMWARE_VERSION_OFFSET 14
#define VERSION_TABLE_PRODUCT_OFFSET 39
#define VERSION_TABLE_CODE_BASE_VERSION_OFFSET 65

// The memory-mapped flash window ends at the top of the 32-bit address space.
#define FLASH_WINDOW_TOP 0xFFFFFFFFull

// UCS-2 characters of the identity text buffer, NUL included.
#define IDENTITY_TEXT_CAPACITY 32

// String IDs of list B that receive the identity texts.
#define STRING_ID_FIRMWARE_VERSION 11
#define STRING_ID_PRODUCT 12
#define STRING_ID_CODE_BASE_VERSION 13

extern "C" {
extern volatile CONST UINT32 VersionTableAddress;  // a build-time constant, read at run time

// Length is in UCS-2 characters with the NUL: the capacity on entry, the text's size on return
// (on success and on EFI_BUFFER_TOO_SMALL).
EFI_STATUS ReadVersionText(UINT32 Kind, UINT64 *Length, CHAR16 *Buffer);
VOID SetIdentityStrings(EFI_HII_HANDLE HiiHandle);
// StringId when every language took the text, else 0.
EFI_STRING_ID SetStringForAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, CONST CHAR16 *Text);
// A pool copy of the list's languages, separated by semicolons; the caller frees it.
CHAR8 *GetPackageListLanguages(EFI_HII_HANDLE HiiHandle);
}

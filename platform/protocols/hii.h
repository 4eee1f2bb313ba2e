// HII package formats, EFI_HII_DATABASE_PROTOCOL and EFI_HII_STRING_PROTOCOL.
#pragma once

#include "platform/uefi/base_types.h"

// Being a plain VOID *, it accepts other object pointers without a compiler complaint, so a wrong
// argument goes unnoticed.
typedef VOID *EFI_HII_HANDLE;
// Valid only together with the package list it belongs to; 0 names no string.
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

#pragma pack(push, 1)
struct EFI_HII_PACKAGE_HEADER {
  // A string package of 0x52 bytes is stored as 0x04000052. The 24-bit length has to stay below 16
  // MiB, or it would spill into the type.
  UINT32 LengthAndType;  // bits 23:0 length of the package, bits 31:24 type
};
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // Counts this header and all packages, the end package included: a list with nothing but the end
  // package is 20 + 4 = 24 bytes.
  UINT32 PackageLength;
};
// Fixed part of a string package header; the RFC 4646 language name follows it.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Includes the language name after the fixed part: "en-US" takes 6 bytes with its terminator,
  // giving 46 + 6 = 52.
  UINT32 HdrSize;
  // Measured from the start of the package to its first string block.
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  // The id of a string that holds the language's readable name, not the name itself.
  EFI_STRING_ID LanguageName;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageListGuid) == 0);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Header) == 0);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
// Holds only because of the packing: with natural alignment the size would round up to 48, and a
// language name placed right after the structure would start two bytes late.
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46);

// A wildcard for queries, not the type of a real package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_STRINGS 0x04
// Closes a package list; the package is a bare header, stored as 0xDF000004.
#define EFI_HII_PACKAGE_END 0xDF

// String information block types.
#define EFI_HII_SIBT_END 0x00
// The type byte is followed by null-terminated CHAR16 text, which takes the next string id in
// sequence.
#define EFI_HII_SIBT_STRING_UCS2 0x14
// A 16-bit count follows, and the current string id advances by that count without defining
// strings. This keeps later ids in step when a language lacks some texts.
#define EFI_HII_SIBT_SKIP2 0x21

// Control characters that switch the following glyphs to wide and back to narrow.
#define CHAR_WIDE_GLYPH u'\xFFF1'
#define CHAR_NARROW_GLYPH u'\xFFF0'

struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_STRING_PROTOCOL;
// Never defined here: the string protocol handles font information only by pointer.
struct EFI_FONT_INFO;

typedef VOID *EFI_HII_SERVICE;  // members the driver never calls

struct EFI_HII_DATABASE_PROTOCOL {
  // Handle receives the identifier of the new list, which RemovePackageList and the string
  // protocol's calls take later.
  EFI_STATUS(EFIAPI *NewPackageList)(CONST EFI_HII_DATABASE_PROTOCOL *This,
                                     CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList, EFI_HANDLE DriverHandle,
                                     EFI_HII_HANDLE *Handle);
  EFI_STATUS(EFIAPI *RemovePackageList)(CONST EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
  // The uncalled members still take up their pointer slots, which keeps GetPackageListHandle at
  // offset 80.
  EFI_HII_SERVICE UpdatePackageList;
  EFI_HII_SERVICE ListPackageLists;
  EFI_HII_SERVICE ExportPackageLists;
  EFI_HII_SERVICE RegisterPackageNotify;
  EFI_HII_SERVICE UnregisterPackageNotify;
  EFI_HII_SERVICE FindKeyboardLayouts;
  EFI_HII_SERVICE GetKeyboardLayout;
  EFI_HII_SERVICE SetKeyboardLayout;
  EFI_HII_SERVICE GetPackageListHandle;
};
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, NewPackageList) == 0);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, RemovePackageList) == 8);
static_assert(offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * sizeof(VOID *));

struct EFI_HII_STRING_PROTOCOL {
  // Adds a string and returns its new id through StringId, whereas SetString replaces the text of
  // an id that exists.
  EFI_STATUS(EFIAPI *NewString)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID *StringId, CONST CHAR8 *Language, CONST CHAR16 *LanguageName,
                                // As UEFI declares it: the pointer is const, not the text.
                                CONST EFI_STRING String,  // NOLINT(misc-misplaced-const)
                                CONST EFI_FONT_INFO *StringFontInfo);
  // StringSize is in bytes, not characters. It carries the buffer's size in and the needed size
  // out, so a caller can ask with a short buffer, allocate, and call again. Language comes before
  // PackageList here, the reverse of NewString.
  EFI_STATUS(EFIAPI *GetString)(CONST EFI_HII_STRING_PROTOCOL *This, CONST CHAR8 *Language,
                                EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
  EFI_STATUS(EFIAPI *SetString)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                EFI_STRING_ID StringId, CONST CHAR8 *Language,
                                CONST EFI_STRING String,  // NOLINT(misc-misplaced-const): as for NewString
                                CONST EFI_FONT_INFO *StringFontInfo);
  // LanguagesSize works in both directions like StringSize in GetString; the result is one
  // semicolon-separated list.
  EFI_STATUS(EFIAPI *GetLanguages)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                   CHAR8 *Languages, UINTN *LanguagesSize);
  EFI_STATUS(EFIAPI *GetSecondaryLanguages)(CONST EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                            CONST CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                            UINTN *SecondaryLanguagesSize);
};
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, NewString) == 0);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetString) == 8);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, SetString) == 16);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetSecondaryLanguages) == 32);
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);

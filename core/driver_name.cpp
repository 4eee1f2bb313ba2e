#include "core/driver_name.h"

#include "base/guid_ascii.h"

extern "C" {

CONST EFI_COMPONENT_NAME_PROTOCOL mComponentName = {GetDriverName, GetControllerName, "eng"};
CONST EFI_COMPONENT_NAME2_PROTOCOL mComponentName2 = {GetDriverName, GetControllerName, "en"};

CONST DRIVER_NAME_ENTRY DriverNameTable[] = {
    {"eng;en", u"Tolvane"},
    {nullptr, nullptr},
};

// The bounded comparison stops at the first difference or at the NUL both share, so a request
// shorter than a code ("e", "") is not read past its NUL.
BOOLEAN SameIso639Code(CONST CHAR8 *First, CONST CHAR8 *Second) {
  return AsciiCompareN(First, Second, 3) == 0 ? TRUE : FALSE;
}

}  // extern "C"

namespace {

// Whether the list of tags at `Tag`, separated by runs of ';', has one that the request begins
// with; with WholeRequest, one that the whole request equals.
BOOLEAN ListHasTag(CONST CHAR8 *Tag, CONST CHAR8 *Language, BOOLEAN WholeRequest) {
  while (*Tag != '\0') {
    UINT64 Length = 0;
    while (Tag[Length] != '\0' && Tag[Length] != ';') ++Length;
    if (AsciiCompareN(Tag, Language, Length) == 0 && (!WholeRequest || Language[Length] == '\0')) return TRUE;
    Tag += Length;
    while (*Tag == ';') ++Tag;
  }
  return FALSE;
}

BOOLEAN LanguageSupported(CONST CHAR8 *Language, CONST CHAR8 *Supported, BOOLEAN Iso639Language) {
  if (!Iso639Language) return ListHasTag(Supported, Language, TRUE);
  // A run of three-letter codes with no separator.
  for (; *Supported != '\0'; Supported += 3) {
    if (SameIso639Code(Language, Supported)) return TRUE;
  }
  return FALSE;
}

}  // namespace

extern "C" {

EFI_STATUS FindLanguageString(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                              CONST DRIVER_NAME_ENTRY *Table, CHAR16 **String, BOOLEAN Iso639Language) {
  if (Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  if (SupportedLanguages == nullptr || Table == nullptr) return EFI_UNSUPPORTED;
  if (!LanguageSupported(Language, SupportedLanguages, Iso639Language)) return EFI_UNSUPPORTED;

  for (; Table->Languages != nullptr; ++Table) {
    if (ListHasTag(Table->Languages, Language, FALSE)) {
      *String = const_cast<CHAR16 *>(Table->Name);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName) {
  BOOLEAN Iso639Language = (This == &mComponentName2) ? FALSE : TRUE;
  return FindLanguageString(Language, This->SupportedLanguages, DriverNameTable, DriverName, Iso639Language);
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName) {
  return EFI_UNSUPPORTED;
}
}

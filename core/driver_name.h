// The driver's name, reported through the component name protocols.
#pragma once

#include "platform/protocols/component_name.h"

// FindLanguageString walks an array of these until it meets a null Languages, so every table must
// end with such an entry.
struct DRIVER_NAME_ENTRY {
  CONST CHAR8 *Languages;  // tags separated by ';'
  CONST CHAR16 *Name;
};

extern "C" {
extern CONST EFI_COMPONENT_NAME_PROTOCOL mComponentName;    // ISO 639-2 languages
extern CONST EFI_COMPONENT_NAME2_PROTOCOL mComponentName2;  // RFC 4646 languages
extern CONST DRIVER_NAME_ENTRY DriverNameTable[];

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language, CHAR16 **DriverName);
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8 *Language, CHAR16 **ControllerName);
// Language must pass SupportedLanguages before Table is searched. Iso639Language makes that list a
// run of three-letter codes, stepped three bytes at a time, so its length must divide by three.
EFI_STATUS FindLanguageString(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                              CONST DRIVER_NAME_ENTRY *Table, CHAR16 **String, BOOLEAN Iso639Language);
BOOLEAN SameIso639Code(CONST CHAR8 *First, CONST CHAR8 *Second);
}

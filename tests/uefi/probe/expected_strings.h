// The texts the probe expects to read back from the firmware's HII database, per package list and
// language, generated at build time from the string tests' expected texts (see
// expected_strings_gen.cpp), so that both compare against one statement of them.
#pragma once

#include "platform/uefi/base_types.h"

namespace probe {

struct EXPECTED_LANGUAGE {
  CONST CHAR8 *Language;
  // Texts[Id - 1]; null where the language's package leaves the ID out.
  CONST CHAR16 *CONST *Texts;
};

struct EXPECTED_LIST {
  UINT16 StringCount;
  EXPECTED_LANGUAGE Languages[4];  // in the order the packages come: en-US, fr-FR, zh-TW, ja-JP
};

// In list B the identity strings 11 to 13 are null in every language: the probe works out what
// they must hold from the version data table it reads itself.
extern CONST EXPECTED_LIST kExpectedListA;
extern CONST EXPECTED_LIST kExpectedListB;

}  // namespace probe

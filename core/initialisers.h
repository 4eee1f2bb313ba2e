// The load-time initialisers, run by the image entry in this fixed order. No status stops the
// sequence.
#pragma once

#include "platform/uefi/system_table.h"

typedef EFI_STATUS (*LOAD_TIME_INITIALISER)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

struct INITIALISER_ENTRY {
  CONST CHAR8 *Name;
  LOAD_TIME_INITIALISER Run;
};

#define INITIALISER_COUNT 10

extern "C" {
extern CONST INITIALISER_ENTRY mInitialisers[INITIALISER_COUNT];
}

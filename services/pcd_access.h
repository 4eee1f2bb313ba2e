// Access to the platform configuration database through the PI PCD protocol, located once and
// cached. Without the protocol the getters give 0 or null and PcdSet64 returns the value given.
#pragma once

#include "platform/protocols/pcd.h"

extern "C" {
extern EFI_PCD_PROTOCOL *mPcdProtocol;

EFI_PCD_PROTOCOL *LocatePcdProtocol(VOID);
UINT64 PcdGet64(CONST EFI_GUID *TokenSpace, UINTN TokenNumber);
VOID *PcdGetPtr(CONST EFI_GUID *TokenSpace, UINTN TokenNumber);
UINTN PcdGetSize(CONST EFI_GUID *TokenSpace, UINTN TokenNumber);
UINT64 PcdSet64(CONST EFI_GUID *TokenSpace, UINTN TokenNumber, UINT64 Value);
}

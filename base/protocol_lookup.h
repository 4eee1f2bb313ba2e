// The one lookup of a protocol that the driver needs: its interface, or null.
#pragma once

#include "platform/uefi/base_types.h"

extern "C" {
// The interface of the first instance of the protocol, or null when LocateProtocol fails: what a
// failed lookup leaves in its out-parameter is never used.
VOID *LocateProtocolInterface(CONST EFI_GUID *Protocol);
}

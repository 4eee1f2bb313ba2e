// Registration of module pointer variables with the platform's pointer registration protocol.
#pragma once

#include "platform/protocols/platform_vendor.h"
#include "platform/uefi/system_table.h"

extern "C" {
extern POINTER_REGISTRATION_PROTOCOL *PointerRegistration;
extern EFI_EVENT PointerRegistrationEvent;

EFI_STATUS PointerRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The protocol's register status, or EFI_ABORTED while the protocol has not been found.
EFI_STATUS RegisterPointerAddress(VOID *PointerAddress);
VOID EFIAPI OnPointerRegistrationProtocol(EFI_EVENT Event, VOID *Context);
EFI_STATUS PointerRegistrationUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

// Registration of module pointer variables with the platform's pointer registration protocol.
#pragma once

#include "platform/protocols/platform_vendor.h"
#include "platform/uefi/system_table.h"

// Addresses the driver can register and withdraw again at unload: its own pointer, the SPI
// controller's two and the flash table's (two for each record and the current device).
inline constexpr UINTN POINTER_REGISTRATION_CAPACITY = 96;

extern "C" {
extern POINTER_REGISTRATION_PROTOCOL *PointerRegistration;
extern EFI_EVENT PointerRegistrationEvent;

EFI_STATUS PointerRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The protocol's register status, or EFI_ABORTED while the protocol has not been found, or
// EFI_OUT_OF_RESOURCES when the driver could not withdraw one more address at unload.
EFI_STATUS RegisterPointerAddress(VOID *PointerAddress);
VOID EFIAPI OnPointerRegistrationProtocol(EFI_EVENT Event, VOID *Context);
// Withdraws every address registered, the latest first, or closes the pending notification.
EFI_STATUS PointerRegistrationUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

// Waiting for a protocol to be installed.
#pragma once

#include "platform/uefi/system_table.h"

extern "C" {
// Creates a signal event for NotifyFunction, registers it for installations of Protocol and
// signals it once, so the function runs at once (from load) whether or not the protocol is there.
EFI_EVENT CreateProtocolNotification(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, VOID **Registration);
}

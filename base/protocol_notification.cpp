/*
 * Arms a callback for protocol installations and triggers its first run itself.
 */
#include "base/protocol_notification.h"

#include "base/firmware_tables.h"

extern "C" {

EFI_EVENT CreateProtocolNotification(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, VOID **Registration) {
  EFI_BOOT_SERVICES *BootServices = mBootServices;
  EFI_EVENT Event = nullptr;
  // Without an event there is nothing to register or signal.
  if (EFI_ERROR(BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event)) ||
      Event == nullptr) {
    return nullptr;
  }
  BootServices->RegisterProtocolNotify(Protocol, Event, Registration);
  // When the current TPL is below NotifyTpl, the callback runs inside this call, before the caller
  // has received the event.
  BootServices->SignalEvent(Event);
  return Event;
}
}

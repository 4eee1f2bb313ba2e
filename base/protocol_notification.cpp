#include "base/protocol_notification.h"

#include "base/firmware_tables.h"

extern "C" {

EFI_EVENT CreateProtocolNotification(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                     VOID *NotifyContext, VOID **Registration) {
  EFI_EVENT Event = nullptr;
  // Without an event there is nothing to register or signal.
  if (EFI_ERROR(mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event)) ||
      Event == nullptr) {
    return nullptr;
  }
  mBootServices->RegisterProtocolNotify(Protocol, Event, Registration);
  mBootServices->SignalEvent(Event);
  return Event;
}
}

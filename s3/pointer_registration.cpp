#include "s3/pointer_registration.h"

#include "base/firmware_tables.h"
#include "base/protocol_notification.h"
#include "platform/guids.h"
#include "platform/protocols/smm.h"

extern "C" {

POINTER_REGISTRATION_PROTOCOL *PointerRegistration;
EFI_EVENT PointerRegistrationEvent;

}  // extern "C"

namespace {

VOID *mPointerRegistrationKey;

BOOLEAN RunningInSmm() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&SmmBase)) ||
      SmmBase == nullptr) {
    return FALSE;
  }
  BOOLEAN InSmram = FALSE;
  SmmBase->InSmm(SmmBase, &InSmram);
  return InSmram;
}

EFI_STATUS LocatePointerRegistration() {
  return mBootServices->LocateProtocol(&gPointerRegistrationProtocolGuid, nullptr, (VOID **)&PointerRegistration);
}

}  // namespace

extern "C" {

EFI_STATUS PointerRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Inside SMM nothing is ever registered.
  if (RunningInSmm()) return EFI_SUCCESS;

  EFI_STATUS Status = LocatePointerRegistration();
  if (!EFI_ERROR(Status)) {
    if (PointerRegistration != nullptr) PointerRegistration->Register(&PointerRegistration);
    return EFI_SUCCESS;
  }
  EFI_EVENT Event = CreateProtocolNotification(&gPointerRegistrationProtocolGuid, TPL_CALLBACK,
                                               OnPointerRegistrationProtocol, nullptr, &mPointerRegistrationKey);
  // The notification's own signal may already have found the protocol and closed the event: a
  // closed event must not be held, or the unload would close it a second time.
  if (PointerRegistration == nullptr) PointerRegistrationEvent = Event;
  return Status;
}

VOID EFIAPI OnPointerRegistrationProtocol(EFI_EVENT Event, VOID *Context) {
  // The first run comes from the notification's own signal, before any installation.
  if (EFI_ERROR(LocatePointerRegistration())) return;
  if (PointerRegistration != nullptr) PointerRegistration->Register(&PointerRegistration);
  mBootServices->CloseEvent(Event);
  PointerRegistrationEvent = nullptr;
}

EFI_STATUS RegisterPointerAddress(VOID *PointerAddress) {
  if (PointerRegistration == nullptr) return EFI_ABORTED;
  return PointerRegistration->Register(PointerAddress);
}

EFI_STATUS PointerRegistrationUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (PointerRegistrationEvent != nullptr) {
    mBootServices->CloseEvent(PointerRegistrationEvent);
    PointerRegistrationEvent = nullptr;
  } else if (PointerRegistration != nullptr) {
    PointerRegistration->Deregister(&PointerRegistration);
  }
  return EFI_SUCCESS;
}
}

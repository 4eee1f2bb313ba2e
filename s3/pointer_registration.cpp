#include "s3/pointer_registration.h"

#include "base/firmware_tables.h"
#include "base/protocol_lookup.h"
#include "base/protocol_notification.h"
#include "platform/guids.h"
#include "platform/protocols/smm.h"

extern "C" {

POINTER_REGISTRATION_PROTOCOL *PointerRegistration;
EFI_EVENT PointerRegistrationEvent;

}  // extern "C"

namespace {

VOID *mPointerRegistrationKey;
// The protocol writes through a registered address for as long as it holds it, so every address
// handed to it is remembered and withdrawn before the image that holds it is discarded.
VOID *mRegisteredPointers[POINTER_REGISTRATION_CAPACITY];
UINTN mRegisteredPointerCount;

BOOLEAN RunningInSmm() {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = (EFI_SMM_BASE2_PROTOCOL *)LocateProtocolInterface(&gEfiSmmBase2ProtocolGuid);
  if (SmmBase == nullptr) return FALSE;
  BOOLEAN InSmram = FALSE;
  SmmBase->InSmm(SmmBase, &InSmram);
  return InSmram;
}

// Looks the protocol up into PointerRegistration and, once it is found, hands it the address of
// that variable itself.
EFI_STATUS FindPointerRegistration() {
  EFI_STATUS Status =
      mBootServices->LocateProtocol(&gPointerRegistrationProtocolGuid, nullptr, (VOID **)&PointerRegistration);
  if (!EFI_ERROR(Status)) RegisterPointerAddress(&PointerRegistration);
  return Status;
}

}  // namespace

extern "C" {

EFI_STATUS PointerRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Inside SMM nothing is ever registered.
  if (RunningInSmm()) return EFI_SUCCESS;

  EFI_STATUS Status = FindPointerRegistration();
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  EFI_EVENT Event = CreateProtocolNotification(&gPointerRegistrationProtocolGuid, TPL_CALLBACK,
                                               OnPointerRegistrationProtocol, nullptr, &mPointerRegistrationKey);
  // The notification's own signal may already have found the protocol and closed the event: a
  // closed event must not be held, or the unload would close it a second time.
  if (PointerRegistration == nullptr) PointerRegistrationEvent = Event;
  return Status;
}

VOID EFIAPI OnPointerRegistrationProtocol(EFI_EVENT Event, VOID *Context) {
  // The first run comes from the notification's own signal, before any installation.
  if (EFI_ERROR(FindPointerRegistration())) return;
  mBootServices->CloseEvent(Event);
  PointerRegistrationEvent = nullptr;
}

EFI_STATUS RegisterPointerAddress(VOID *PointerAddress) {
  if (PointerRegistration == nullptr) return EFI_ABORTED;
  // An address is handed over once, however often a table names it (a platform's device list may
  // repeat a record).
  UINTN Count = mRegisteredPointerCount;
  for (UINTN Index = Count; Index != 0; --Index) {
    if (mRegisteredPointers[Index - 1] == PointerAddress) return EFI_SUCCESS;
  }
  if (Count == POINTER_REGISTRATION_CAPACITY) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = PointerRegistration->Register(PointerAddress);
  if (!EFI_ERROR(Status)) {
    mRegisteredPointers[Count] = PointerAddress;
    mRegisteredPointerCount = Count + 1;
  }
  return Status;
}

EFI_STATUS PointerRegistrationUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (PointerRegistrationEvent != nullptr) {
    mBootServices->CloseEvent(PointerRegistrationEvent);
    PointerRegistrationEvent = nullptr;
  } else if (PointerRegistration != nullptr) {
    UINTN Count = mRegisteredPointerCount;
    while (Count != 0) PointerRegistration->Deregister(mRegisteredPointers[--Count]);
    mRegisteredPointerCount = 0;
  }
  return EFI_SUCCESS;
}
}

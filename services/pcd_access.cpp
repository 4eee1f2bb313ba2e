#include "services/pcd_access.h"

#include "base/protocol_lookup.h"
#include "platform/guids.h"

extern "C" {

EFI_PCD_PROTOCOL *mPcdProtocol;

// Set only from a successful lookup, so no accessor ever calls through whatever a failed
// LocateProtocol left behind. A failed lookup is tried again at the next access, which finds a PCD
// driver that was dispatched after this one.
EFI_PCD_PROTOCOL *LocatePcdProtocol(VOID) {
  if (mPcdProtocol == nullptr) mPcdProtocol = (EFI_PCD_PROTOCOL *)LocateProtocolInterface(&gEfiPcdProtocolGuid);
  return mPcdProtocol;
}
}

namespace {

// Get64 and GetSize have the same type, so one lookup and call serves both.
typedef UINT64(EFIAPI *PCD_GET_NUMBER)(CONST EFI_GUID *Guid, UINTN TokenNumber);

UINT64 PcdGetNumber(PCD_GET_NUMBER EFI_PCD_PROTOCOL::*Member, CONST EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd == nullptr ? 0 : (Pcd->*Member)(TokenSpace, TokenNumber);
}

}  // namespace

extern "C" {

UINT64 PcdGet64(CONST EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return PcdGetNumber(&EFI_PCD_PROTOCOL::Get64, TokenSpace, TokenNumber);
}

VOID *PcdGetPtr(CONST EFI_GUID *TokenSpace, UINTN TokenNumber) {
  EFI_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  return Pcd == nullptr ? nullptr : Pcd->GetPtr(TokenSpace, TokenNumber);
}

UINTN PcdGetSize(CONST EFI_GUID *TokenSpace, UINTN TokenNumber) {
  return PcdGetNumber(&EFI_PCD_PROTOCOL::GetSize, TokenSpace, TokenNumber);
}

// The database's status is not passed on: callers treat the value as written.
UINT64 PcdSet64(CONST EFI_GUID *TokenSpace, UINTN TokenNumber, UINT64 Value) {
  EFI_PCD_PROTOCOL *Pcd = LocatePcdProtocol();
  if (Pcd != nullptr) Pcd->Set64(TokenSpace, TokenNumber, Value);
  return Value;
}
}

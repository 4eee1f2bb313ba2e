/*
 * Asks LocateProtocol for an interface without a registration key, turning an error into null.
 */
#include "base/protocol_lookup.h"

#include "base/firmware_tables.h"

extern "C" VOID *LocateProtocolInterface(CONST EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol(Protocol, nullptr, &Interface))) return nullptr;
  return Interface;
}

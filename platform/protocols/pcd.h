// The PI EFI_PCD_PROTOCOL: typed access to the platform configuration database by token space.
#pragma once

#include "platform/uefi/base_types.h"

typedef VOID *EFI_PCD_SERVICE;  // members the driver never calls

// A token number has meaning only within the token space named by Guid, so the two belong together
// in a call.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  // The getters return the value itself and have no status, so a caller cannot tell a failed
  // lookup from a stored value.
  UINT8(EFIAPI *Get8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  // Returns an address without a length; GetSize with the same Guid and TokenNumber gives the size
  // in bytes.
  VOID *(EFIAPI *GetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(CONST EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  // SizeOfBuffer is a pointer because the service can also report back through it: when the data
  // is too large, it receives the maximum size.
  EFI_STATUS(EFIAPI *SetPtr)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_PCD_SERVICE CallbackOnSet;
  EFI_PCD_SERVICE CancelCallback;
  EFI_PCD_SERVICE GetNextToken;
  EFI_PCD_SERVICE GetNextTokenSpace;
};
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 32);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetPtr) == 40);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 56);
// Eleven pointers come before Set64: 11 * 8 = 88.
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 88);
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * sizeof(VOID *));

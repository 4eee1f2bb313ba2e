// A lock box restore as a DXE caller can still have it once SMM is locked: the request and the
// destination in ACPI NVS or reserved memory, which the real handler reads and writes after the lock.
#pragma once

#include "platform/protocols/lock_box.h"
#include "platform/protocols/smm.h"

namespace uefi_test {

// Request: a buffer of such memory for the request. Length: in, the destination's size; out, the
// length the handler reported. The handler's status, or Communicate's when the request never
// reached it.
EFI_STATUS RestoreLockBox(EFI_SMM_COMMUNICATION_PROTOCOL *Communication, LOCK_BOX_RESTORE_REQUEST *Request,
                          CONST EFI_GUID *Box, VOID *Destination, UINT64 *Length);

}  // namespace uefi_test

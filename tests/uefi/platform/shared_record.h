// The firmware's own boot script state record, which a platform can hand the driver so that the
// driver's records go into the table the firmware's resume path replays.
#pragma once

#include "platform/uefi/base_types.h"

// Set by the variant of the platform driver that is linked: hand the firmware's record or not.
extern CONST BOOLEAN kHandSharedRecord;

// Makes the firmware create its record (its first boot script write does) and finds it by its
// layout in reserved memory: the record's TableAddress points at a table header (opcode 0xAA,
// length 13) whose PageCount pages end on the record's own page, and the record is not locked.
// EFI_NOT_FOUND when no page, EFI_ABORTED when more than one page, looks so.
EFI_STATUS FindFirmwareScriptState(UINT64 *Address);

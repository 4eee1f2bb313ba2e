#include "tests/uefi/platform/shared_record.h"

// This platform hands the driver the firmware's own state record as token 0x30000.
CONST BOOLEAN kHandSharedRecord = TRUE;

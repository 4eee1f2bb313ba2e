#include "tests/uefi/platform/shared_record.h"

// This platform leaves token 0x30000 unset: the driver makes and saves a table of its own.
CONST BOOLEAN kHandSharedRecord = FALSE;

// Processor instructions.
#pragma once

#include "platform/uefi/base_types.h"

extern "C" {
VOID CpuSpinHint(VOID);      // PAUSE
UINT64 ReadTimeStamp(VOID);  // RDTSC
}

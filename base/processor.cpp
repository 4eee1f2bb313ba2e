/*
 * Forwards the spin hint and the time-stamp read to the hardware facade.
 */
#include "base/processor.h"

#include "platform/hardware.h"

extern "C" {
VOID CpuSpinHint(VOID) { HwSpinHint(); }
UINT64 ReadTimeStamp(VOID) { return HwReadTsc(); }
}

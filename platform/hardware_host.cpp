/*
 * Forwards the hardware facade to a caller-supplied table of function pointers. The routines go
 * through one shared table pointer, so it must be set before the first of them runs.
 */
#include "platform/hardware.h"
#include "platform/hardware_host.h"

extern "C" {
// External C linkage keeps the symbol spelled exactly as HOST_HARDWARE_SYMBOL; renaming only one
// of the two breaks the lookup by name.
const HOST_HARDWARE *mHostHardware;

// MmioRead returns 64 bits for every width; the cast keeps the low byte, so 0x1234 becomes 0x34.
UINT8 HwMmioRead8(UINT64 Address) { return (UINT8)mHostHardware->MmioRead(Address, 1); }
UINT16 HwMmioRead16(UINT64 Address) { return (UINT16)mHostHardware->MmioRead(Address, 2); }
UINT32 HwMmioRead32(UINT64 Address) { return (UINT32)mHostHardware->MmioRead(Address, 4); }
VOID HwMmioWrite8(UINT64 Address, UINT8 Value) { mHostHardware->MmioWrite(Address, 1, Value); }
VOID HwMmioWrite16(UINT64 Address, UINT16 Value) { mHostHardware->MmioWrite(Address, 2, Value); }
VOID HwMmioWrite32(UINT64 Address, UINT32 Value) { mHostHardware->MmioWrite(Address, 4, Value); }
UINT32 HwIoRead32(UINT16 Port) { return mHostHardware->IoRead32(Port); }
UINT64 HwReadTsc(VOID) { return mHostHardware->ReadTsc(); }
VOID HwSpinHint(VOID) { mHostHardware->SpinHint(); }
VOID HwTraceStep(CONST CHAR8 *Name, UINT8 Phase, UINT64 Status) { mHostHardware->TraceStep(Name, Phase, Status); }
}

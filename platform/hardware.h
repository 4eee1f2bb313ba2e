// The hardware facade: the one place where the driver touches the chipset. Every register access
// of the driver reaches one of these routines through base/registers.h; the firmware backend
// issues the instruction, the host backend forwards the access to the simulator.
#pragma once

#include "platform/uefi/base_types.h"

extern "C" {
UINT8 HwMmioRead8(UINT64 Address);
UINT16 HwMmioRead16(UINT64 Address);
UINT32 HwMmioRead32(UINT64 Address);
VOID HwMmioWrite8(UINT64 Address, UINT8 Value);
VOID HwMmioWrite16(UINT64 Address, UINT16 Value);
VOID HwMmioWrite32(UINT64 Address, UINT32 Value);
UINT32 HwIoRead32(UINT16 Port);
UINT64 HwReadTsc(VOID);
VOID HwSpinHint(VOID);

// Marks the start (Phase 0) and the end (Phase 1, with its status) of a step of the driver, such
// as a load-time initialiser, for the simulator's timeline. The firmware backend does nothing.
VOID HwTraceStep(CONST CHAR8 *Name, UINT8 Phase, UINT64 Status);
}

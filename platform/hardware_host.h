// Host backend of the hardware facade: the loader hands the image this table before its entry
// runs, so the host image carries no undefined symbols.
#pragma once

#include "platform/uefi/base_types.h"

struct HOST_HARDWARE {
  UINT64 (*MmioRead)(UINT64 Address, UINT8 Width);  // Width in bytes: 1, 2 or 4
  VOID (*MmioWrite)(UINT64 Address, UINT8 Width, UINT64 Value);
  UINT32 (*IoRead32)(UINT16 Port);
  UINT64 (*ReadTsc)(VOID);
  VOID (*SpinHint)(VOID);
  VOID (*TraceStep)(CONST CHAR8 *Name, UINT8 Phase, UINT64 Status);
};

// Name of the image variable that receives the table.
#define HOST_HARDWARE_SYMBOL "mHostHardware"

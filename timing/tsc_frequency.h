// Time-stamp counter frequency: measured once against the ACPI power-management timer and
// published in the configuration table, or taken from the entry another driver published.
#pragma once

#include "platform/uefi/system_table.h"

// The 16-bit I/O base of the ACPI power-management registers.
#ifndef TOLVANE_ACPI_IO_BASE
#define TOLVANE_ACPI_IO_BASE 0x400
#endif

// LPC bridge (0:31.0) ACPI base address register.
#define R_LPC_ACPI_BASE 0x40
#define B_LPC_ACPI_BASE_EN 0x0002       // 1: decode of the ACPI I/O range enabled
#define B_LPC_ACPI_BASE_BAR 0xFF80      // 15:7 I/O base
#define B_LPC_ACPI_BASE_KEEP 0xFF82     // the base field and the enable bit of AcpiIoBase

// Consecutive timer reads showing one count after which the timer is taken to be absent (the port
// floats high) or stopped. The counter moves every 279 ns and a read of its port takes longer, so
// a working timer never shows one count twice in a row for long; 65536 reads take tens of
// milliseconds, many times the 1 ms window.
#ifndef TOLVANE_PM_TIMER_STUCK_READS
#define TOLVANE_PM_TIMER_STUCK_READS 65536u
#endif

// ACPI power-management timer: 32-bit I/O register at the ACPI base, 24 bits counting.
#define R_ACPI_PM1_TMR 0x08
#define PM_TIMER_FREQUENCY_HZ 3579545u
// Ticks of the measurement window: the loop ends at the first read past 3579 ticks (about 1 ms).
#define PM_TIMER_WINDOW_TICKS 3579u
#define B_PM_TIMER_WINDOW_ELAPSED 0x00800000u  // bit 23 of Start + window - Now

extern "C" {
extern volatile CONST UINT16 AcpiIoBase;  // a build-time setting, read at run time
extern volatile CONST UINT32 PmTimerStuckReads;  // likewise

// EFI_SUCCESS, or EFI_DEVICE_ERROR with nothing published when the timer does not count.
EFI_STATUS InitializeTscFrequency(VOID);
// TSC counts over the window times 1000, in Hz; 0 when the timer showed one count for
// PmTimerStuckReads reads in a row.
UINT64 CalibrateTscFrequency(VOID);
}

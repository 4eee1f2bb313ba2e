#include "timing/tsc_frequency.h"

#include "base/configuration_table.h"
#include "base/firmware_tables.h"
#include "base/guid_ascii.h"
#include "base/pool.h"
#include "base/processor.h"
#include "base/registers.h"
#include "platform/guids.h"

extern "C" {

volatile CONST UINT16 AcpiIoBase = TOLVANE_ACPI_IO_BASE;
volatile CONST UINT32 PmTimerStuckReads = TOLVANE_PM_TIMER_STUCK_READS;

EFI_STATUS InitializeTscFrequency(VOID) {
  VOID *Published;
  if (!EFI_ERROR(FindConfigurationTable(&gTscFrequencyTableGuid, &Published))) return EFI_SUCCESS;

  UINT64 *Frequency = (UINT64 *)PoolAllocateOfType(EfiBootServicesData, sizeof(UINT64));
  // Without the 8 bytes there is nowhere to keep the result: measure nothing, publish nothing, and
  // leave the next driver to measure.
  if (Frequency == nullptr) return EFI_SUCCESS;

  UINT64 Hz = CalibrateTscFrequency();
  // A timer that does not count gives no measurement: nothing is published, and a later driver,
  // or the platform, may still provide the entry.
  if (Hz == 0) {
    PoolRelease(Frequency);
    return EFI_DEVICE_ERROR;
  }
  *Frequency = Hz;
  // A table the firmware did not take is nobody's: it goes back to the pool.
  if (EFI_ERROR(mBootServices->InstallConfigurationTable(&gTscFrequencyTableGuid, Frequency))) PoolRelease(Frequency);
  return EFI_SUCCESS;
}

UINT64 CalibrateTscFrequency(VOID) {
  UINT64 AcpiBaseRegister = PCIE_CONFIG_ADDRESS(0, 31, 0, R_LPC_ACPI_BASE);
  UINT16 AcpiBase = AcpiIoBase;
  // The timer answers only while the bridge decodes the ACPI range; once enabled it stays so.
  if ((RegRead8(AcpiBaseRegister) & B_LPC_ACPI_BASE_EN) == 0) {
    RegWrite16(AcpiBaseRegister, (UINT16)((AcpiBase & B_LPC_ACPI_BASE_KEEP) | B_LPC_ACPI_BASE_EN));
  }

  UINT16 TimerPort = (UINT16)(AcpiBase + R_ACPI_PM1_TMR);
  UINT32 Start = PortRead32(TimerPort);
  UINT64 T0 = ReadTimeStamp();
  UINT32 Previous = Start;
  UINT32 Unchanged = 0;
  // A timer that stops counting leaves no counts to measure: 0 Hz.
  UINT64 Counts = 0;
  for (;;) {
    UINT32 Now = PortRead32(TimerPort);
    // Bit 23 turns on once more than the window has elapsed, also across the 24-bit wrap.
    if (((Start + PM_TIMER_WINDOW_TICKS - Now) & B_PM_TIMER_WINDOW_ELAPSED) != 0) {
      Counts = ReadTimeStamp() - T0;
      break;
    }
    if (Now != Previous) {
      Previous = Now;
      Unchanged = 0;
    } else if (++Unchanged >= PmTimerStuckReads) {
      break;
    }
    CpuSpinHint();
  }
  return Multiply64x32(Counts, 1000);
}
}

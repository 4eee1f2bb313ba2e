#include "services/sata_port_reset.h"

#include "base/firmware_tables.h"
#include "base/memory.h"
#include "base/registers.h"
#include "platform/guids.h"
#include "services/pcd_access.h"
#include "platform/protocols/pcd_tokens.h"

extern "C" {

// Indexed by the port number. In IDE mode the controller presents ports 4 and 5 as the first two
// ports of the second function, so they use bits 0 and 1 again.
CONST UINT16 mSataPortBitsAhci[SATA_PORT_COUNT] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0, 0};
CONST UINT16 mSataPortBitsIde[SATA_PORT_COUNT] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0001, 0x0002, 0, 0};
}

namespace {

CONST UINT8 mSataPortMapEnd[sizeof(SATA_PORT_MAP_RECORD)] = {};

// The first port map entry for the port in IDE mode, searched up to the map's all-zero end entry
// or the end of the value, whichever comes first: a map without its end entry is not read past
// the bytes the database holds for it. Null when there is none.
CONST SATA_PORT_MAP_RECORD *FindIdePort(UINTN PortNumber) {
  CONST SATA_PORT_MAP_RECORD *Entry =
      (CONST SATA_PORT_MAP_RECORD *)PcdGetPtr(&gSataTokenSpaceGuid, PCD_SATA_PORT_MAP);
  if (Entry == nullptr) return nullptr;
  // Only whole entries count; a trailing part of one is not an entry.
  UINTN Count = PcdGetSize(&gSataTokenSpaceGuid, PCD_SATA_PORT_MAP) / sizeof(SATA_PORT_MAP_RECORD);
  for (CONST SATA_PORT_MAP_RECORD *End = Entry + Count;
       Entry != End && MemoryCompare(Entry, mSataPortMapEnd, sizeof(SATA_PORT_MAP_RECORD)) != 0; Entry++) {
    if (Entry->Port == PortNumber) return Entry;
  }
  return nullptr;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SataPortReset(UINTN PortNumber) {
  // The bit tables end at port 7; a larger number would index past them.
  if (PortNumber >= SATA_PORT_COUNT) return EFI_INVALID_PARAMETER;

  // AHCI and RAID modes: the controller's own function, with a fixed bit for each port.
  UINT8 Bus = SATA_BUS;
  UINT8 Function = SATA_FUNCTION;
  UINT16 Mask = mSataPortBitsAhci[PortNumber];
  UINT8 SubClass = RegRead8(PCIE_CONFIG_ADDRESS(SATA_BUS, SATA_DEVICE, SATA_FUNCTION, R_SATA_SCC));
  if (SubClass == V_SATA_SCC_IDE) {
    CONST SATA_PORT_MAP_RECORD *Entry = FindIdePort(PortNumber);
    if (Entry == nullptr) return EFI_DEVICE_ERROR;
    // A port owned by a function outside the SATA controller is not ours to reset.
    if (Entry->Device != SATA_DEVICE) return EFI_SUCCESS;
    // A function number past 7 names no function: the map is wrong, and nothing is touched.
    if (!PCI_FUNCTION_EXISTS(Entry->Device, Entry->Function)) return EFI_DEVICE_ERROR;
    Bus = Entry->Bus;
    Function = Entry->Function;
    Mask = mSataPortBitsIde[PortNumber];
  } else if (SubClass != V_SATA_SCC_AHCI && SubClass != V_SATA_SCC_RAID) {
    return EFI_DEVICE_ERROR;
  }

  // The port drops its link while its enable bit is clear; the second write starts from a fresh
  // read, so status bits that changed meanwhile are not written back stale.
  UINT64 Pcs = PCIE_CONFIG_ADDRESS(Bus, SATA_DEVICE, Function, R_SATA_PCS);
  EFI_BOOT_SERVICES *BootServices = mBootServices;
  RegWrite16(Pcs, (UINT16)(RegRead16(Pcs) & ~Mask));
  BootServices->Stall(SATA_PORT_RESET_STALL_US);
  RegOr16(Pcs, Mask);
  BootServices->Stall(SATA_PORT_RESET_STALL_US);
  return EFI_SUCCESS;
}

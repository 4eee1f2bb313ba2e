#include "services/pci_policy.h"

#include "base/firmware_tables.h"
#include "base/protocol_lookup.h"
#include "base/registers.h"
#include "platform/guids.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/platform_vendor.h"
#include "services/sata_port_reset.h"

extern "C" {

// False only for the system-on-chip's own SATA controllers in AHCI and RAID modes. Without PCI I/O
// or a readable header there is nothing to decide on: the error is returned, the flag untouched.
EFI_STATUS EFIAPI QueryPciControllerPolicy(EFI_HANDLE ControllerHandle, BOOLEAN *Policy) {
  // Without a flag to write the answer would go through null.
  if (ControllerHandle == nullptr || Policy == nullptr) return EFI_INVALID_PARAMETER;

  VOID *Interface = nullptr;
  EFI_STATUS Status = mBootServices->HandleProtocol(ControllerHandle, &gEfiPciIoProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_UNSUPPORTED;
  EFI_PCI_IO_PROTOCOL *PciIo = (EFI_PCI_IO_PROTOCOL *)Interface;

  UINT32 Header[PCI_POLICY_HEADER_DWORDS];
  Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, PCI_POLICY_HEADER_DWORDS, Header);
  if (EFI_ERROR(Status)) return Status;

  UINT16 VendorId = (UINT16)Header[0];
  UINT16 DeviceId = (UINT16)(Header[0] >> 16);
  BOOLEAN SocSata = VendorId == PCI_POLICY_VENDOR_ID &&
                    (DeviceId == PCI_POLICY_SATA_AHCI_DEVICE_ID || DeviceId == PCI_POLICY_SATA_RAID_DEVICE_ID);
  *Policy = SocSata ? FALSE : TRUE;
  return EFI_SUCCESS;
}

// Sets the flag for an Ethernet controller when the platform setting allows it; in every other
// case the caller's flag stays as it was.
EFI_STATUS EFIAPI QueryPciFunctionPolicy(UINTN Unused1, UINTN Bus, UINTN Device, UINTN Function, UINTN Unused5,
                                         UINTN Unused6, BOOLEAN *Policy) {
  if (Policy == nullptr) return EFI_INVALID_PARAMETER;
  PLATFORM_SETTINGS_PROTOCOL *Platform =
      (PLATFORM_SETTINGS_PROTOCOL *)LocateProtocolInterface(&gPlatformSettingsProtocolGuid);
  if (Platform == nullptr || Platform->Settings == nullptr) return EFI_PROTOCOL_ERROR;
  CONST UINT8 *Settings = Platform->Settings;

  UINT16 ClassCode = PcieConfigRead16(PCIE_CONFIG_OFFSET(Bus & 0xFF, Device & 0x1F, Function & 0x7,
                                                         R_PCI_CLASS_CODE_WORD));
  // The bus, device and function are compared in full width, before the masking of the address.
  BOOLEAN IsSocSata = Bus == SATA_BUS && Device == SATA_DEVICE && Function == SATA_FUNCTION;
  if (!IsSocSata && Settings[PLATFORM_SETTING_ETHERNET_POLICY] == 0 && ClassCode == V_PCI_CLASS_ETHERNET) {
    *Policy = TRUE;
  }
  return EFI_SUCCESS;
}
}

// Platform policy flags for PCI devices (slots 6 and 9 of the chipset services protocol).
#pragma once

#include "platform/uefi/base_types.h"

#define PCI_POLICY_VENDOR_ID 0x8086u
#define PCI_POLICY_SATA_AHCI_DEVICE_ID 0x0F22u
#define PCI_POLICY_SATA_RAID_DEVICE_ID 0x0F23u

#define R_PCI_CLASS_CODE_WORD 0x0Au      // sub-class 7:0, base class 15:8
#define V_PCI_CLASS_ETHERNET 0x0200u     // network controller, Ethernet
#define PCI_POLICY_HEADER_DWORDS 16u     // the 64-byte configuration header

// The platform setting that lets an Ethernet controller's flag be set when it is 0.
#define PLATFORM_SETTING_ETHERNET_POLICY 111u

extern "C" {
EFI_STATUS EFIAPI QueryPciControllerPolicy(EFI_HANDLE ControllerHandle, BOOLEAN *Policy);
EFI_STATUS EFIAPI QueryPciFunctionPolicy(UINTN Unused1, UINTN Bus, UINTN Device, UINTN Function, UINTN Unused5,
                                         UINTN Unused6, BOOLEAN *Policy);
}

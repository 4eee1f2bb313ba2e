// What the probe puts in place before it loads the driver, where the firmware lacks what a board
// would provide, and the wrappers through which it watches the driver's calls of the firmware.
#pragma once

#include "platform/protocols/hii.h"
#include "platform/protocols/pci_io.h"
#include "platform/protocols/platform_vendor.h"
#include "platform/protocols/smm.h"
#include "platform/uefi/system_table.h"

namespace probe {

// The configuration database values the probe answers for the driver's token spaces.
struct PCD_STANDIN {
  BOOLEAN Replaced;         // TRUE: the firmware had a PCD protocol and this one took its place
  UINTN UnexpectedTokens;   // requests for tokens of the driver's spaces that the driver does not use
  UINTN Forwarded;          // requests for other token spaces passed to the firmware's protocol
  UINT64 BootScriptState;   // token 0x30000
  UINT64 SmramScriptState;  // token 0x30001
  UINTN Set64Calls;
};
extern PCD_STANDIN gPcd;

// The IRQ routing values of the stand-in, so the checks can compare what slot 11 hands out.
struct IRQ_ROUTING_VALUES {
  CONST UINT8 *Table4;  // token 0x7000000A
  UINTN Size4;
  CONST UINT8 *Slots;  // token 0x7000000B
  UINTN SlotsSize;
  CONST UINT8 *Table1;  // token 0x7000000C
  UINTN Size1;
  CONST UINT8 *Table2;  // token 0x7000000D
  UINTN Size2;
  CONST VOID *Record;  // token 0x7000000E
};
extern CONST IRQ_ROUTING_VALUES gIrqValues;

EFI_STATUS InstallPcdStandin();
VOID RemovePcdStandin();

// Pointer registration protocol of the probe's own: it records what the driver registers.
constexpr UINTN kMaxRegistrations = 256;
struct REGISTRATIONS {
  POINTER_REGISTRATION_PROTOCOL Protocol;
  EFI_HANDLE Handle;
  VOID *Registered[kMaxRegistrations];
  UINTN RegisterCount;
  VOID *Deregistered[kMaxRegistrations];
  UINTN DeregisterCount;
  UINTN UnusedSlotCalls;  // calls of slots 0 and 1, which the driver never makes
};
extern REGISTRATIONS gRegistrations;
EFI_STATUS InstallPointerRegistration();
VOID RemovePointerRegistration();

// Platform settings protocol: a block of setting bytes of which the driver reads byte 111.
constexpr UINTN kSettingsSize = 128;
extern UINT8 gSettings[kSettingsSize];
EFI_STATUS InstallPlatformSettings();
VOID RemovePlatformSettings();

// PCI controllers of the probe's own: a PCI I/O protocol whose configuration reads give a chosen
// vendor and device ID, on a handle of its own; the last read request is kept.
struct FAKE_CONTROLLER {
  EFI_PCI_IO_PROTOCOL PciIo;  // first: the interface pointer is the record's address
  UINT16 VendorId;
  UINT16 DeviceId;
  EFI_HANDLE Handle;
  UINTN Reads;
  EFI_PCI_IO_PROTOCOL_WIDTH LastWidth;
  UINT32 LastOffset;
  UINTN LastCount;
};
EFI_STATUS InstallFakeController(FAKE_CONTROLLER *Controller, UINT16 VendorId, UINT16 DeviceId);
VOID RemoveFakeController(FAKE_CONTROLLER *Controller);

// The driver's package lists as it handed them to NewPackageList.
constexpr UINTN kMaxPackageLists = 4;
struct PACKAGE_LIST_CALL {
  EFI_GUID Guid;
  UINT8 *Bytes;  // a pool copy of the whole list
  UINT32 Length;
  EFI_HANDLE DriverHandle;
  EFI_STATUS Status;
  EFI_HII_HANDLE Handle;
};
struct HII_WATCH {
  EFI_HII_DATABASE_PROTOCOL *Firmware;  // the firmware's own interface
  PACKAGE_LIST_CALL Calls[kMaxPackageLists];
  UINTN CallCount;
};
extern HII_WATCH gHii;

// The driver's SetString calls, in order.
constexpr UINTN kMaxSetStrings = 32;
struct SET_STRING_CALL {
  EFI_HII_HANDLE List;
  EFI_STRING_ID Id;
  CHAR8 Language[8];
  EFI_STATUS Status;
};
struct STRING_WATCH {
  EFI_HII_STRING_PROTOCOL *Firmware;
  SET_STRING_CALL Calls[kMaxSetStrings];
  UINTN CallCount;
};
extern STRING_WATCH gStrings;

// The driver's lock box requests through the SMM communication protocol, in order.
constexpr UINTN kMaxRequests = 8;
struct LOCK_BOX_CALL {
  UINT32 Operation;
  EFI_GUID Box;
  EFI_STATUS Status;         // of Communicate
  UINT64 HandlerStatus;      // as the buffer holds it afterwards
};
struct COMMUNICATE_WATCH {
  EFI_SMM_COMMUNICATION_PROTOCOL *Firmware;  // null: the firmware has none
  LOCK_BOX_CALL Calls[kMaxRequests];
  UINTN CallCount;
};
extern COMMUNICATE_WATCH gCommunicate;
EFI_STATUS WatchCommunicate();
VOID StopWatchingCommunicate();

// Both watches put an interface of the probe's in place of the firmware's, which every other
// member forwards to; they are on from just before LoadImage until StartImage returns.
EFI_STATUS WatchHii();
VOID StopWatchingHii();

// Uninstall calls made while the watch is on, one protocol per entry.
constexpr UINTN kMaxUninstalls = 16;
struct UNINSTALL_CALL {
  EFI_HANDLE Handle;
  EFI_GUID Guid;
  VOID *Interface;
  EFI_STATUS Status;  // of the call that carried it
};
struct UNINSTALL_WATCH {
  UNINSTALL_CALL Calls[kMaxUninstalls];
  UINTN Count;
  UINTN Dropped;  // protocols beyond what one call is watched for
};
extern UNINSTALL_WATCH gUninstalls;
VOID WatchUninstalls();
VOID StopWatchingUninstalls();

}  // namespace probe

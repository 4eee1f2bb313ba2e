// EFI_PCI_IO_PROTOCOL.
#pragma once

#include "platform/uefi/base_types.h"

// The fixed UINT32 base sets the size and signedness of the argument. The low two bits select the
// unit size: EfiPciIoWidthFifoUint16 is 5, 5 & 3 is 1, and 1 << 1 gives 2 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  // An upper bound for range checks, equal to 12, and not a usable width.
  EfiPciIoWidthMaximum,
};

struct EFI_PCI_IO_PROTOCOL;

// Offset is in bytes but Count is in units of Width: two EfiPciIoWidthUint32 units at offset 0x10
// cover bytes 0x10 to 0x17.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);

typedef VOID *EFI_PCI_IO_SERVICE;  // members the driver never calls

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_SERVICE Read;
  EFI_PCI_IO_SERVICE Write;
};

// Same two-pointer shape as EFI_PCI_IO_PROTOCOL_ACCESS, but with real signatures, so configuration
// space can be read and written.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_SERVICE PollMem;
  EFI_PCI_IO_SERVICE PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_PCI_IO_SERVICE CopyMem;
  EFI_PCI_IO_SERVICE Map;
  EFI_PCI_IO_SERVICE Unmap;
  EFI_PCI_IO_SERVICE AllocateBuffer;
  EFI_PCI_IO_SERVICE FreeBuffer;
  EFI_PCI_IO_SERVICE Flush;
  EFI_PCI_IO_SERVICE GetLocation;
  EFI_PCI_IO_SERVICE Attributes;
  EFI_PCI_IO_SERVICE GetBarAttributes;
  EFI_PCI_IO_SERVICE SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 16);
// Two poll services and two access pairs come first: 16 + 16 + 16 = 48.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);

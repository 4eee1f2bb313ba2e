// EFI_PCI_IO_PROTOCOL on controller handles, one per PCI function the board exposes, as the PCI
// bus driver leaves them. Pci.Read and Pci.Write reach the function's configuration space through
// the bus (so they are timed and traced) with the widths and counts UEFI defines:
// plain widths step the offset and the buffer, FIFO widths keep the offset, fill widths keep the
// buffer. The other members are not provided.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/protocols/pci_io.h"
#include "sim/chipset/pcie_config_space.h"
#include "sim/world.h"

namespace sim {

class PciIoProtocols : public Component {
 public:
  explicit PciIoProtocols(World &world) : world_(world) {}

  // A controller handle for every function of the configuration space that has none yet.
  void ExposeAll();
  EFI_HANDLE Expose(PciAddress address);
  EFI_HANDLE HandleOf(PciAddress address) const;  // null when the function has no handle
  EFI_PCI_IO_PROTOCOL *InterfaceOf(PciAddress address);

  // Config reads of the function fail with `status` and leave the buffer alone; EFI_SUCCESS
  // makes them work again.
  void FailConfigReads(PciAddress address, EFI_STATUS status = EFI_DEVICE_ERROR);

  struct Call {
    PciAddress address;
    bool write;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    uint32_t offset;
    UINTN count;
    EFI_STATUS status;
  };
  const std::vector<Call> &calls() const { return calls_; }

 private:
  struct Instance {
    EFI_PCI_IO_PROTOCOL protocol;  // first, so `This` is the instance
    PciIoProtocols *self;
    PciAddress address;
    EFI_HANDLE handle;
    EFI_STATUS read_fault;
  };
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID *Buffer);
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                    UINTN Count, VOID *Buffer);
  EFI_STATUS Access(Instance &instance, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                    void *buffer);
  EFI_STATUS Check(Instance &instance, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                   void *buffer);
  Instance *Find(PciAddress address) const;

  World &world_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::unordered_map<uint32_t, Instance *> by_key_;  // PcieConfigSpace::Key of the function
  std::vector<Call> calls_;
};

}  // namespace sim

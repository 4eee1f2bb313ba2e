/*
 * Gives PCI functions a firmware handle carrying a PCI I/O protocol and turns Pci.Read and
 * Pci.Write into configuration accesses on the simulated bus. The static entry points recover the
 * instance from This and pass it to Access, which has Check judge the parameters, logs the call
 * with its status and then moves the data unit by unit. Each instance is owned by instances_,
 * while by_key_ holds plain pointers to the same objects for lookup. A function has to be exposed
 * before a read fault can be set on it.
 */
#include "sim/firmware/pci_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/guids.h"

namespace sim {

namespace {

// A PCI Express function has 4 KiB of configuration space, so the last valid byte offset is 0xFFF.
constexpr uint32_t kConfigSpaceSize = 0x1000;

}  // namespace

// May be called repeatedly: functions that already have a handle are passed over, and functions
// added to the configuration space since the last call get theirs.
void PciIoProtocols::ExposeAll() {
  for (const auto &[key, function] : world_.pcie().functions()) {
    PciAddress address = PcieConfigSpace::FromKey(key);
    if (Find(address) == nullptr) Expose(address);
  }
}

// Returns the existing handle if there is one, so no function gets two. The address need not have
// a function behind it: the handle is then named "absent" and its accesses still go to the bus.
EFI_HANDLE PciIoProtocols::Expose(PciAddress address) {
  if (Instance *existing = Find(address)) return existing->handle;
  PciFunction *function = world_.pcie().At(address);
  auto instance = std::make_unique<Instance>();
  instance->protocol.Pci.Read = &PciRead;
  instance->protocol.Pci.Write = &PciWrite;
  instance->self = this;
  instance->address = address;
  instance->read_fault = EFI_SUCCESS;
  instance->handle = world_.firmware().NewHandle("PCI " + address.ToString() + " " +
                                                 (function != nullptr ? function->name() : std::string("absent")));
  // The interface handed out lies inside the heap-allocated instance, so its address stays the
  // same when instances_ grows.
  world_.firmware().InstallProtocol(&instance->handle, gEfiPciIoProtocolGuid, &instance->protocol);
  // The plain pointer has to be taken before the move below empties the unique_ptr.
  by_key_[PcieConfigSpace::Key(address)] = instance.get();
  instances_.push_back(std::move(instance));
  return instances_.back()->handle;
}

PciIoProtocols::Instance *PciIoProtocols::Find(PciAddress address) const {
  // The key packs the fields; an address outside them (device 40) must not find the one it aliases.
  auto it = by_key_.find(PcieConfigSpace::Key(address));
  return it == by_key_.end() || !(it->second->address == address) ? nullptr : it->second;
}

EFI_HANDLE PciIoProtocols::HandleOf(PciAddress address) const {
  Instance *instance = Find(address);
  return instance != nullptr ? instance->handle : nullptr;
}

EFI_PCI_IO_PROTOCOL *PciIoProtocols::InterfaceOf(PciAddress address) {
  Instance *instance = Find(address);
  return instance != nullptr ? &instance->protocol : nullptr;
}

// Aborts when the function was not exposed, since the fault is kept in the instance and would
// otherwise be lost silently.
void PciIoProtocols::FailConfigReads(PciAddress address, EFI_STATUS status) {
  Instance *instance = Find(address);
  if (instance == nullptr) {
    std::fprintf(stderr, "sim: FailConfigReads for %s, which has no PCI I/O handle\n", address.ToString().c_str());
    std::abort();
  }
  instance->read_fault = status;
}

EFI_STATUS EFIAPI PciIoProtocols::PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                          UINTN Count, VOID *Buffer) {
  World::Current().firmware().Enter("PCI I/O Pci.Read", __builtin_return_address(0));
  auto *instance = reinterpret_cast<Instance *>(This);
  // An injected fault returns before Access, so the buffer is untouched and the call does not
  // appear in calls_. A fault set with FailConfigReads is logged there.
  if (EFI_STATUS failed = instance->self->world_.firmware().Inject(
          FaultSite::kPciIoRead, __builtin_return_address(0), [&] { return instance->address.ToString(); }))
    return failed;
  return instance->self->Access(*instance, false, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI PciIoProtocols::PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                           UINT32 Offset, UINTN Count, VOID *Buffer) {
  World::Current().firmware().Enter("PCI I/O Pci.Write", __builtin_return_address(0));
  auto *instance = reinterpret_cast<Instance *>(This);
  return instance->self->Access(*instance, true, Width, Offset, Count, Buffer);
}

// Parameter faults are the caller's: they get the status UEFI gives them, and are recorded.
EFI_STATUS PciIoProtocols::Check(Instance &instance, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                 UINTN count, void *buffer) {
  std::string what = std::string(write ? "Pci.Write" : "Pci.Read") + " of " + instance.address.ToString();
  if (width >= EfiPciIoWidthMaximum || buffer == nullptr) {
    world_.GuestError("PCI I/O", what + " with an invalid width or a null buffer");
    return EFI_INVALID_PARAMETER;
  }
  // The widths come in groups of four (plain, FIFO, fill), each ordered 8, 16, 32, 64 bits, so the
  // low two bits give the size: FIFO Uint16 is 5, 5 & 3 is 1, and the unit is 2 bytes.
  uint64_t unit = 1ull << (width & 3);
  if (offset % unit != 0) {
    world_.GuestError("PCI I/O", what + " at offset " + std::to_string(offset) + ", not aligned to its width");
    return EFI_INVALID_PARAMETER;
  }
  bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  // A FIFO access stays on one register, so it spans one unit however large the count, and nothing
  // for a count of zero.
  uint64_t span = fifo ? (count != 0 ? unit : 0) : uint64_t(count) * unit;
  // The count is bounded on its own because the product can wrap: 2^61 units of 8 bytes give a
  // span of 0. As an ordinary case, two dwords at 0xFFC end at 0x1004 and are refused.
  if (count > kConfigSpaceSize || offset + span > kConfigSpaceSize) {
    world_.GuestError("PCI I/O", what + " past the end of the configuration space");
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PciIoProtocols::Access(Instance &instance, bool write, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                  UINTN count, void *buffer) {
  EFI_STATUS status = Check(instance, write, width, offset, count, buffer);
  // The read fault replaces only a successful check, so a call with bad parameters keeps its own
  // status.
  if (status == EFI_SUCCESS && !write && instance.read_fault != EFI_SUCCESS) status = instance.read_fault;
  calls_.push_back(Call{instance.address, write, width, offset, count, status});
  if (status != EFI_SUCCESS) return status;

  unsigned unit = 1u << (width & 3);
  bool fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  bool fill = width >= EfiPciIoWidthFillUint8 && width <= EfiPciIoWidthFillUint64;
  auto *bytes = static_cast<uint8_t *>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // With Uint16 units, a count of 3 and offset 0x10, FIFO sends three successive buffer values
    // to 0x10, while fill sends the first buffer value to 0x10, 0x12 and 0x14.
    uint64_t reg = offset + (fifo ? 0 : i * unit);
    uint8_t *data = bytes + (fill ? 0 : i * unit);
    // The configuration space takes at most 32 bits at a time: a 64-bit unit is two dwords, low first.
    for (unsigned part = 0; part < unit; part += 4) {
      // Units of 1, 2 and 4 bytes take one pass at their own size; an 8-byte unit takes two passes
      // of 4, at reg and reg + 4.
      unsigned size = unit < 4 ? unit : 4;
      uint64_t address = PcieConfigSpace::AddressOf(instance.address, uint16_t(reg + part));
      if (write) {
        // Only size bytes are copied in, so the upper bytes have to be zero beforehand.
        uint64_t value = 0;
        std::memcpy(&value, data + part, size);
        world_.bus().Write(address, size, value);
      } else {
        uint64_t value = world_.bus().Read(address, size);
        std::memcpy(data + part, &value, size);
      }
    }
  }
  return EFI_SUCCESS;
}

}  // namespace sim

/*
 * Keeps a PCI function's configuration space in three byte arrays of equal size: current values,
 * the values Reset restores, and a mask of the bits the bus may write. Only ConfigWrite applies
 * the mask; Set and SetPowerOn store bytes directly. Wider values are little-endian, lowest byte
 * at the lowest offset.
 */
#include "sim/chipset/pci_function.h"

#include <cstdio>

namespace sim {

std::string PciAddress::ToString() const {
  // The longest result, 255:255.255, needs 11 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%u:%u.%u", bus, device, function);
  return text;
}

PciFunction::PciFunction(std::string name, uint16_t vendor_id, uint16_t device_id, uint32_t class_code,
                         uint8_t revision)
    : name_(std::move(name)) {
  // Everything but the identification and class registers takes writes by default.
  writable_.fill(0xFF);
  SetWritable(kPciVendorId, 4, 0);
  SetWritable(kPciRevisionId, 4, 0);
  SetWritable(kPciSubsystemVendorId, 4, 0);
  SetWritable(0x0E, 1, 0);  // header type
  SetPowerOn(kPciVendorId, 2, vendor_id);
  SetPowerOn(kPciDeviceId, 2, device_id);
  // The revision takes the lowest byte and the class code the three above it: class 0x060100 with
  // revision 0 is stored as 00 00 01 06.
  SetPowerOn(kPciRevisionId, 4, (uint64_t(class_code) << 8) | revision);
}

uint64_t PciFunction::Get(uint16_t offset, unsigned width) const {
  uint64_t value = 0;
  // Bytes past the end read as 0, so a 4-byte read at 0xFFE returns just two stored bytes.
  for (unsigned i = 0; i < width && offset + i < config_.size(); ++i) value |= uint64_t(config_[offset + i]) << (8 * i);
  return value;
}

// A value stored this way lasts until the next Reset, as power_on_ is not updated.
void PciFunction::Set(uint16_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && offset + i < config_.size(); ++i) config_[offset + i] = uint8_t(value >> (8 * i));
}

void PciFunction::SetPowerOn(uint16_t offset, unsigned width, uint64_t value) {
  Set(offset, width, value);
  for (unsigned i = 0; i < width && offset + i < power_on_.size(); ++i)
    power_on_[offset + i] = uint8_t(value >> (8 * i));
}

void PciFunction::SetWritable(uint16_t offset, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width && offset + i < writable_.size(); ++i) writable_[offset + i] = uint8_t(mask >> (8 * i));
}

uint64_t PciFunction::ConfigRead(uint16_t offset, unsigned width) { return Get(offset, width); }

void PciFunction::ConfigWrite(uint16_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    // There is no bounds check here, unlike in Set: the caller must keep the whole access within
    // the 4 KiB.
    uint8_t mask = writable_[offset + i];
    uint8_t byte = uint8_t(value >> (8 * i));
    // Bits clear in the mask keep their old value: stored 0xA5, mask 0x0F and written 0x3C give
    // 0xAC.
    config_[offset + i] = uint8_t((config_[offset + i] & ~mask) | (byte & mask));
  }
}

// The write mask is left alone, so SetWritable settings outlast a reset.
void PciFunction::Reset() { config_ = power_on_; }

std::string PciFunction::RegisterName(uint16_t offset, unsigned width) const {
  switch (offset) {
    case kPciVendorId: return width == 4 ? "VID/DID" : "VID";
    case kPciDeviceId: return "DID";
    case kPciCommand: return "PCICMD";
    case kPciRevisionId: return width == 4 ? "RID/CC" : "RID";
    case kPciSubClass: return width == 2 ? "CC" : "SCC";
    case kPciBaseClass: return "BCC";
    case kPciSubsystemVendorId: return width == 4 ? "SVID/SID" : "SVID";
    case kPciSubsystemId: return "SID";
    default: return {};
  }
}

void PciFunction::GuestError(std::string message) const {
  // Until Attach supplies a host, the message is dropped.
  if (host_ != nullptr) host_->GuestError(name_, std::move(message));
}

}  // namespace sim

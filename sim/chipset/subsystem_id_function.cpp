/*
 * Puts a lock in front of config writes to a PCI function: a write that overlaps the subsystem ID
 * register while the enable bit is clear is counted and dropped whole, and the rest go on to
 * PciFunction.
 */
#include "sim/chipset/subsystem_id_function.h"

namespace sim {

SubsystemIdFunction::SubsystemIdFunction(std::string name, uint16_t vendor_id, uint16_t device_id,
                                         uint32_t class_code, uint8_t revision)
    : PciFunction(std::move(name), vendor_id, device_id, class_code, revision) {
  SetWritable(kPciSubsystemVendorId, 4, 0xFFFFFFFF);
  SetWritable(kLockRegister, 2, 0xFFFF);
}

void SubsystemIdFunction::ConfigWrite(uint16_t offset, unsigned width, uint64_t value) {
  // An overlap test, so partial writes count too: at 0x2C, two bytes at 0x2E touch the register,
  // four at 0x30 do not.
  bool touches_ids = offset < kPciSubsystemVendorId + 4 && offset + width > kPciSubsystemVendorId;
  if (touches_ids && (Get(kLockRegister, 2) & kWriteEnable) == 0) {
    ++dropped_writes_;
    return;
  }
  PciFunction::ConfigWrite(offset, width, value);
}

std::string SubsystemIdFunction::RegisterName(uint16_t offset, unsigned width) const {
  if (offset == kLockRegister) return "SSID_LOCK";
  return PciFunction::RegisterName(offset, width);
}

}  // namespace sim

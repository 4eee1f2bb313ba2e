/*
 * Keeps the port enable bits of PCS, the present bits derived from them, and a history of what the
 * driver did to each port. Driver writes come through ConfigWrite, which logs enable changes;
 * board calls alter the same state unlogged. AttachDrive, EnablePorts, ConfigWrite and Reset all
 * end in UpdatePresent, which keeps the two bytes of PCS in step.
 */
#include "sim/chipset/sata_controller.h"

namespace sim {

namespace {

// Gives 0x010601 for AHCI, 0x01018F for IDE and 0x010400 for RAID.
uint32_t ClassCode(uint8_t sub_class) {
  uint8_t prog_if = sub_class == kSataSubClassAhci ? 0x01 : sub_class == kSataSubClassIde ? 0x8F : 0x00;
  return (0x01u << 16) | (uint32_t(sub_class) << 8) | prog_if;
}

}  // namespace

SataController::SataController(std::string name, uint16_t vendor_id, uint16_t device_id, uint8_t sub_class)
    : PciFunction(std::move(name), vendor_id, device_id, ClassCode(sub_class)) {
  SetPowerOn(kSataPcs, 2, 0);
  // Only the enable byte takes driver writes; the present byte is left to UpdatePresent.
  SetWritable(kSataPcs, 2, 0x00FF);
}

void SataController::SetSubClass(uint8_t sub_class) {
  uint32_t code = ClassCode(sub_class);
  SetPowerOn(kPciProgIf, 1, code & 0xFF);
  SetPowerOn(kPciSubClass, 1, sub_class);
}

void SataController::AttachDrive(unsigned port, bool attached) {
  if (attached)
    attached_ |= uint8_t(1u << port);
  else
    attached_ &= uint8_t(~(1u << port));
  UpdatePresent();
}

void SataController::EnablePorts(uint8_t mask) {
  Set(kSataPcs, 1, Get(kSataPcs, 1) | mask);
  UpdatePresent();
}

// Present is derived: a drive on an enabled port.
void SataController::UpdatePresent() { Set(kSataPcs + 1, 1, Get(kSataPcs, 1) & attached_); }

void SataController::ConfigWrite(uint16_t offset, unsigned width, uint64_t value) {
  // Comparing the enable byte before and after the write catches a change whatever offset or width
  // reached it; rewriting the same value logs nothing.
  uint8_t before = static_cast<uint8_t>(Get(kSataPcs, 1));
  PciFunction::ConfigWrite(offset, width, value);
  uint8_t after = static_cast<uint8_t>(Get(kSataPcs, 1));
  for (unsigned port = 0; port < kSataPorts; ++port) {
    if (((before ^ after) >> port) & 1) events_[port].push_back(PortEvent{NowNs(), bool((after >> port) & 1)});
  }
  UpdatePresent();
}

void SataController::Reset() {
  PciFunction::Reset();
  UpdatePresent();
}

std::vector<SataController::PortReset> SataController::PortResets(unsigned port) const {
  std::vector<PortReset> resets;
  const std::vector<PortEvent> &events = events_.at(port);
  // Only adjacent events pair up, so a trailing clear with no later set is left out.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    if (!events[i].enabled && events[i + 1].enabled) resets.push_back(PortReset{events[i].time_ns, events[i + 1].time_ns});
  }
  return resets;
}

uint8_t SataController::PortsTouched() const {
  uint8_t ports = 0;
  for (unsigned port = 0; port < kSataPorts; ++port)
    if (!events_[port].empty()) ports |= uint8_t(1u << port);
  return ports;
}

void SataController::ClearPortHistory() {
  for (auto &events : events_) events.clear();
}

std::string SataController::RegisterName(uint16_t offset, unsigned width) const {
  if (offset == kSataPcs) return "PCS";
  return PciFunction::RegisterName(offset, width);
}

}  // namespace sim

// The SATA controller's PCI function (0:19.0 on this system-on-chip; a board may place further
// SATA functions elsewhere, as IDE mode does). The sub-class byte of the class code tells the
// mode: 0x06 AHCI, 0x04 RAID, 0x01 IDE; a board may set any other value.
//
// PCS, the 16-bit port control and status register at 0x92:
//   7:0   PxE  port x enabled (read/write); clearing and setting it again resets the port
//   15:8  PxP  port x present (read-only): a drive is attached and the port is enabled
// The model keeps, per port, every change of its enable bit on the virtual clock, so a test sees a
// reset as "cleared, then set again so much later".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chipset/pci_function.h"

namespace sim {

inline constexpr uint16_t kSataPcs = 0x92;
inline constexpr uint8_t kSataSubClassIde = 0x01;
inline constexpr uint8_t kSataSubClassRaid = 0x04;
inline constexpr uint8_t kSataSubClassAhci = 0x06;
inline constexpr unsigned kSataPorts = 8;

class SataController : public PciFunction {
 public:
  // The programming interface follows the mode (0x01 for AHCI, 0x8F native IDE, 0x00 otherwise).
  SataController(std::string name, uint16_t vendor_id, uint16_t device_id, uint8_t sub_class);

  // Board access, outside the trace and the port history.
  void SetSubClass(uint8_t sub_class);
  uint8_t sub_class() const { return static_cast<uint8_t>(Get(kPciSubClass, 1)); }
  void AttachDrive(unsigned port, bool attached = true);
  // Enables the ports in `mask` as the firmware before this driver left them (not a power-on value).
  void EnablePorts(uint8_t mask);
  uint16_t pcs() const { return static_cast<uint16_t>(Get(kSataPcs, 2)); }
  bool PortEnabled(unsigned port) const { return (pcs() >> port) & 1; }

  struct PortEvent {
    uint64_t time_ns;
    bool enabled;
  };
  struct PortReset {
    uint64_t cleared_ns;
    uint64_t set_ns;
  };
  // Changes of the port's enable bit made by the driver, in order.
  const std::vector<PortEvent> &PortEvents(unsigned port) const { return events_.at(port); }
  // Each clear of the enable bit that a set followed.
  std::vector<PortReset> PortResets(unsigned port) const;
  // Ports whose enable bit the driver changed at all.
  uint8_t PortsTouched() const;
  void ClearPortHistory();

  void ConfigWrite(uint16_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  std::string RegisterName(uint16_t offset, unsigned width) const override;

 private:
  void UpdatePresent();

  uint8_t attached_ = 0;
  std::array<std::vector<PortEvent>, kSataPorts> events_;
};

}  // namespace sim

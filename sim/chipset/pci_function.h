// A PCI function's 4 KiB configuration space. The base model keeps every byte, makes the ID and
// class registers read-only (writes to them are dropped, as the hardware drops them) and resets to
// the values the board set at power-on. Device models derive from it for registers with effects.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/chipset/device.h"

namespace sim {

struct PciAddress {
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;

  std::string ToString() const;  // "0:19.0"
  bool operator==(const PciAddress &) const = default;
};

// Standard header registers.
inline constexpr uint16_t kPciVendorId = 0x00;
inline constexpr uint16_t kPciDeviceId = 0x02;
inline constexpr uint16_t kPciCommand = 0x04;
inline constexpr uint16_t kPciRevisionId = 0x08;
inline constexpr uint16_t kPciProgIf = 0x09;
inline constexpr uint16_t kPciSubClass = 0x0A;
inline constexpr uint16_t kPciBaseClass = 0x0B;
inline constexpr uint16_t kPciSubsystemVendorId = 0x2C;
inline constexpr uint16_t kPciSubsystemId = 0x2E;

class PciFunction {
 public:
  // `class_code` is base class << 16 | sub-class << 8 | programming interface.
  PciFunction(std::string name, uint16_t vendor_id, uint16_t device_id, uint32_t class_code, uint8_t revision = 0);
  virtual ~PciFunction() = default;

  const std::string &name() const { return name_; }
  uint16_t vendor_id() const { return static_cast<uint16_t>(Get(kPciVendorId, 2)); }
  uint16_t device_id() const { return static_cast<uint16_t>(Get(kPciDeviceId, 2)); }

  // Accesses from the bus. `offset` is below 0x1000 and aligned to `width`.
  virtual uint64_t ConfigRead(uint16_t offset, unsigned width);
  virtual void ConfigWrite(uint16_t offset, unsigned width, uint64_t value);
  virtual void Reset();
  virtual std::string RegisterName(uint16_t offset, unsigned width) const;

  // Board and test access, outside the trace. SetPowerOn sets the current and the power-on value.
  uint64_t Get(uint16_t offset, unsigned width) const;
  void Set(uint16_t offset, unsigned width, uint64_t value);
  void SetPowerOn(uint16_t offset, unsigned width, uint64_t value);
  // Bytes whose mask bits are clear ignore writes from the bus.
  void SetWritable(uint16_t offset, unsigned width, uint64_t mask);

  void Attach(DeviceHost *host) { host_ = host; }

 protected:
  void GuestError(std::string message) const;
  uint64_t NowNs() const { return host_ != nullptr ? host_->NowNs() : 0; }
  DeviceHost *host() const { return host_; }

  std::array<uint8_t, 0x1000> config_{};
  std::array<uint8_t, 0x1000> power_on_{};
  std::array<uint8_t, 0x1000> writable_{};

 private:
  std::string name_;
  DeviceHost *host_ = nullptr;
};

}  // namespace sim

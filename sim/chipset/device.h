// A chipset device model: a block of registers reached through the bus at some base address
// (memory or I/O space). Models follow the hardware strictly: an access the hardware would not
// accept is a guest error, recorded against the driver, and never a crash of the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// What the bus offers the devices on it.
class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // A fault of the driver (wrong width, write to a read-only register, malformed command): it is
  // recorded and makes the test fail.
  virtual void GuestError(std::string_view device, std::string message) = 0;
  // The virtual clock, in nanoseconds since power-on.
  virtual uint64_t NowNs() const = 0;
  // Marks a span of virtual time (a stall, an SPI cycle) for the timeline.
  virtual void Span(std::string_view name, uint64_t start_ns, uint64_t end_ns) = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual std::string_view Name() const = 0;
  // `offset` is relative to where the device is mapped; `width` is 1, 2 or 4 bytes.
  virtual uint64_t Read(uint64_t offset, unsigned width) = 0;
  virtual void Write(uint64_t offset, unsigned width, uint64_t value) = 0;
  // Back to the documented power-on values (power-on and S3 suspend).
  virtual void Reset() = 0;
  // The register's datasheet name at `offset`, for traces; empty when the model has none.
  virtual std::string RegisterName(uint64_t offset, unsigned width) const {
    (void)offset;
    (void)width;
    return {};
  }
  // False when RegisterName is empty everywhere, so a trace need not ask it access by access.
  virtual bool NamesRegisters() const { return true; }

  void Attach(DeviceHost *host) { host_ = host; }

 protected:
  void GuestError(std::string message) const {
    if (host_ != nullptr) host_->GuestError(Name(), std::move(message));
  }
  uint64_t NowNs() const { return host_ != nullptr ? host_->NowNs() : 0; }
  void Span(std::string_view name, uint64_t start_ns, uint64_t end_ns) const {
    if (host_ != nullptr) host_->Span(name, start_ns, end_ns);
  }
  DeviceHost *host() const { return host_; }

 private:
  DeviceHost *host_ = nullptr;
};

}  // namespace sim

// The ACPI power-management timer (PM1_TMR): a free-running 24-bit counter at 3.579545 MHz, read
// as a 32-bit I/O register at ACPI base + 8 with bits 31:24 zero. Its count is a function of the
// virtual clock. The register decodes only while the LPC bridge (0:31.0) has the ACPI range
// enabled (bit 1 of its ACPI base register 0x40) at the base the timer is mapped for; a read
// otherwise floats high and is a guest error, as the port would answer nothing on the board.
#pragma once

#include <cstdint>

#include "sim/chipset/device.h"
#include "sim/chipset/pcie_config_space.h"

namespace sim {

class Bus;

inline constexpr uint64_t kPmTimerHz = 3'579'545;
inline constexpr uint32_t kPmTimerMask = 0x00FFFFFF;
inline constexpr uint16_t kPm1TimerOffset = 0x08;
inline constexpr PciAddress kLpcBridgeAddress{0, 31, 0};
inline constexpr uint16_t kLpcAcpiBase = 0x40;
inline constexpr uint16_t kLpcAcpiBaseEnable = 0x0002;
inline constexpr uint16_t kLpcAcpiBaseMask = 0xFF80;

class AcpiPmTimer : public Device {
 public:
  // `acpi_base`: the I/O base of the ACPI block the board decodes; `power_on_count` is the count
  // at power-on (and after an S3 reset).
  AcpiPmTimer(PcieConfigSpace &pcie, uint16_t acpi_base, uint32_t power_on_count = 0);

  // Maps PM1_TMR at acpi_base + 8 on the bus.
  void Map(Bus &bus);
  // The ACPI block moved (its base register was written): PM1_TMR answers at acpi_base + 8 now.
  void MoveTo(uint16_t acpi_base);

  std::string_view Name() const override { return "acpi-pm-timer"; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  std::string RegisterName(uint64_t offset, unsigned width) const override;

  // The count now, and a new count from now on (board and test access, outside the trace).
  uint32_t Count() const;
  void SetCount(uint32_t count);
  void set_power_on_count(uint32_t count) { power_on_count_ = count & kPmTimerMask; }
  // A timer whose clock has stopped: it keeps showing the count it had (resume with false).
  void Stop(bool stopped = true);
  bool stopped() const { return stopped_; }

  uint16_t acpi_base() const { return acpi_base_; }
  uint16_t port() const { return static_cast<uint16_t>(acpi_base_ + kPm1TimerOffset); }
  // Whether the LPC bridge decodes the timer's port now.
  bool Decoded() const;

 private:
  PcieConfigSpace &pcie_;
  Bus *bus_ = nullptr;
  uint16_t acpi_base_;
  uint32_t power_on_count_;
  uint32_t count_at_reference_ = 0;  // the count at reference_ns_
  uint64_t reference_ns_ = 0;
  uint64_t undecoded_reads_ = 0;  // consecutive
  bool stopped_ = false;
  static constexpr uint64_t kUndecodedReadLimit = 100'000;
};

}  // namespace sim

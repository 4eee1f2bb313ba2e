/*
 * Computes a 24-bit tick count from the virtual clock on demand, so no state moves between reads.
 * A count paired with the time it was set is the reference; Count adds the ticks elapsed since,
 * and SetCount, Stop and Reset work by setting a new reference. Guest reads come through the bus
 * and first pass the Decoded check against the LPC bridge. Map has to run before MoveTo can shift
 * the port on the bus.
 */
#include "sim/chipset/acpi_pm_timer.h"

#include <cstdio>
#include <cstdlib>

#include "sim/chipset/bus.h"
#include "sim/chipset/lpc_bridge.h"
#include "sim/hex.h"

namespace sim {

AcpiPmTimer::AcpiPmTimer(PcieConfigSpace &pcie, uint16_t acpi_base, uint32_t power_on_count)
    : pcie_(pcie), acpi_base_(acpi_base), power_on_count_(power_on_count & kPmTimerMask) {
  count_at_reference_ = power_on_count_;
}

void AcpiPmTimer::Map(Bus &bus) {
  bus_ = &bus;
  bus.MapIo(port(), 4, *this);
}

// Before Map this just records the base, which Map then uses. The base is stored ahead of MapIo
// because port() is derived from it.
void AcpiPmTimer::MoveTo(uint16_t acpi_base) {
  if (acpi_base == acpi_base_) return;
  acpi_base_ = acpi_base;
  if (bus_ == nullptr) return;
  bus_->Unmap(*this);
  bus_->MapIo(port(), 4, *this);
}

uint32_t AcpiPmTimer::Count() const {
  if (stopped_) return count_at_reference_;
  // Ticks are counted from the reference on the absolute tick grid, so reads at any spacing see
  // the same counter the hardware would.
  uint64_t now = NowNs();
  // The product needs 128 bits: in 64 it would overflow after about 5,153 s of virtual time.
  auto ticks = [](uint64_t ns) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ns) * kPmTimerHz) / 1'000'000'000u);
  };
  // Each time is rounded down to the grid before subtracting. From 100 ns to 300 ns gives 1 - 0 =
  // 1 tick, where converting the 200 ns difference would give 0.
  uint64_t elapsed = ticks(now) - ticks(reference_ns_);
  return static_cast<uint32_t>((count_at_reference_ + elapsed) & kPmTimerMask);
}

void AcpiPmTimer::SetCount(uint32_t count) {
  reference_ns_ = NowNs();
  count_at_reference_ = count & kPmTimerMask;
}

void AcpiPmTimer::Stop(bool stopped) {
  // Must precede the change of stopped_. On resume Count() still returns the frozen value, and the
  // reference moves to now, so the stopped time adds no ticks.
  SetCount(Count());
  stopped_ = stopped;
}

void AcpiPmTimer::Reset() { SetCount(power_on_count_); }

bool AcpiPmTimer::Decoded() const {
  const PciFunction *bridge = pcie_.At(kLpcBridgeAddress);
  if (bridge == nullptr) return false;
  if (const auto *lpc = dynamic_cast<const LpcBridge *>(bridge)) return lpc->DecodesAcpiBlock(acpi_base_);
  // Any other bridge model is judged by its raw register: 0x0402 has the enable bit and masks to
  // 0x0400, so it matches a base of 0x0400.
  auto abase = static_cast<uint16_t>(bridge->Get(kLpcAcpiBase, 2));
  return (abase & kLpcAcpiBaseEnable) != 0 && (abase & kLpcAcpiBaseMask) == (acpi_base_ & kLpcAcpiBaseMask);
}

uint64_t AcpiPmTimer::Read(uint64_t offset, unsigned width) {
  if (!Decoded()) {
    // A driver polling a port that floats high never sees the count move: stop the world rather
    // than spin for ever.
    if (++undecoded_reads_ > kUndecodedReadLimit) {
      std::fprintf(stderr, "sim: %llu reads of PM1_TMR at 0x%X while the LPC bridge does not decode it\n",
                   static_cast<unsigned long long>(undecoded_reads_), port());
      std::abort();
    }
    const PciFunction *bridge = pcie_.At(kLpcBridgeAddress);
    GuestError("in" + std::to_string(8 * width) + " from port " + Hex(port() + offset) +
               ": the LPC bridge does not decode the ACPI range at " + Hex(acpi_base_) + " (ACPI base register " +
               (bridge != nullptr ? Hex(bridge->Get(kLpcAcpiBase, 2)) : std::string("absent")) + ")");
    return ~0ULL;
  }
  // Cleared before the width check, so a malformed read of a decoded port also ends the streak.
  undecoded_reads_ = 0;
  if (offset != 0 || width != 4) {
    GuestError("PM1_TMR is a 32-bit register: in" + std::to_string(8 * width) + " at offset " + Hex(offset));
    return ~0ULL;
  }
  return Count();
}

void AcpiPmTimer::Write(uint64_t offset, unsigned width, uint64_t value) {
  GuestError("PM1_TMR is read-only: out" + std::to_string(8 * width) + " of " + Hex(value) + " at offset " +
             Hex(offset));
}

std::string AcpiPmTimer::RegisterName(uint64_t offset, unsigned) const {
  return offset == 0 ? "PM1_TMR" : std::string();
}

}  // namespace sim

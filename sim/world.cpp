#include "sim/world.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

World::World() : bus_(clock_, trace_, *this) {
  if (current_ != nullptr) {
    std::fprintf(stderr, "sim: only one world exists at a time\n");
    std::abort();
  }
  current_ = this;
  auto pcie = std::make_unique<PcieConfigSpace>();
  pcie->Attach(this);
  pcie_ = pcie.get();
  bus_.MapMemory(kPcieConfigBase, kPcieConfigSize, *pcie_);
  // The chipset's fixed windows (configuration space, the flash window) fill the top of the low
  // 4 GiB from here; a board's SPI window is kept free as the board places it.
  HardwareTrap::KeepFree(kPcieConfigBase, (uint64_t(1) << 32) - kPcieConfigBase);
  devices_.push_back(std::move(pcie));
  firmware_ = std::make_unique<Firmware>(*this);
  loader_ = std::make_unique<Loader>(*this);
}

World::~World() {
  // Loader, components and firmware go in this order while Current() still answers; the bus and
  // devices outlive them.
  loader_.reset();
  components_.clear();
  firmware_.reset();
  current_ = nullptr;
}

void World::NoWorld() {
  std::fprintf(stderr, "sim: no world exists\n");
  std::abort();
}

uint64_t World::ReadTsc() const {
  // The product needs 128 bits: at 1.6 GHz it would overflow 64 bits after about 11.5 simulated
  // seconds. 1000 ns give 1600 ticks.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(clock_.NowNs()) * tsc_hz_) / 1'000'000'000u);
}

uint64_t World::DriverReadTsc() {
  // The hook runs before the read, so a clock change it makes shows in the returned count.
  if (on_driver_tsc_read) on_driver_tsc_read();
  return ReadTsc();
}

void World::DriverSpinHint() {
  if (on_driver_spin_hint) on_driver_spin_hint();
  clock_.AdvanceNs(bus_.cost().spin_ns);
}

void World::GuestError(std::string_view source, std::string message) {
  guest_errors_.push_back(GuestErrorRecord{clock_.NowNs(), std::string(source), std::move(message)});
  // A driver that polls a register that never answers would spin here for ever: past this many
  // faults it is stuck, and the simulation stops with what it saw.
  if (guest_errors_.size() > kMaxGuestErrors) {
    std::fprintf(stderr, "sim: the driver is stuck after %zu faults; the first and the last:\n  %s: %s\n  %s: %s\n",
                 guest_errors_.size(), guest_errors_.front().source.c_str(), guest_errors_.front().message.c_str(),
                 guest_errors_.back().source.c_str(), guest_errors_.back().message.c_str());
    std::abort();
  }
}

std::string World::GuestErrorText() const {
  std::string text;
  for (const auto &e : guest_errors_) text += "  [" + std::to_string(e.time_ns) + " ns] " + e.source + ": " + e.message + "\n";
  return text;
}

void World::Span(std::string_view name, uint64_t start_ns, uint64_t end_ns) {
  Span(name, "device", start_ns, end_ns);
}

void World::Span(std::string_view name, std::string_view category, uint64_t start_ns, uint64_t end_ns) {
  trace_.RecordSpan(TimeSpan{std::string(name), std::string(category), start_ns, end_ns});
}

void World::BeginStep(std::string image, std::string name) {
  // Must come before the next line, which moves name away.
  firmware_->faults().SetStep(name);
  open_steps_.push_back(ImageStep{std::move(image), std::move(name), 0, clock_.NowNs(), 0});
}

void World::EndStep(const std::string &name, EFI_STATUS status) {
  // Searches from the newest step, so of two open steps with one name the inner one ends. An
  // unknown name changes nothing.
  for (auto it = open_steps_.rbegin(); it != open_steps_.rend(); ++it) {
    if (it->name != name) continue;
    ImageStep step = *it;
    // A reverse iterator's base lies one element further on; next(it).base() is the matched
    // element itself.
    open_steps_.erase(std::next(it).base());
    step.status = status;
    step.end_ns = clock_.NowNs();
    Span(step.name, "initialiser", step.start_ns, step.end_ns);
    steps_.push_back(step);
    firmware_->faults().SetStep(open_steps_.empty() ? "" : open_steps_.back().name);
    // Runs last, when the step is already listed and the fault label is back to the enclosing
    // step.
    if (after_step_) after_step_(step);
    return;
  }
}

void World::ResetChipset() {
  for (const auto &device : devices_) device->Reset();
}

}  // namespace sim

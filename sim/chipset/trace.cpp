/*
 * Stores accesses as entries and folds repeats and walks into runs. An access that lands exactly
 * on the expected next address and time is added by the inline Record in the header; the others
 * come through RecordNew, which looks up the names and lets Record(Access) extend the last entry
 * or append a new one. Expand turns entries back into single accesses.
 */
#include "sim/chipset/trace.h"

#include "sim/chipset/device.h"

namespace sim {


void Trace::Record(Access access) {
  access_count_ += access.count;
  if (!sealed_ && !entries_.empty()) {
    Access &run = entries_.back();
    bool same = run.SameAs(access);
    // The first repeat is accepted here: a one-byte read at 0x100 and then one at 0x101 become a
    // run of stride 1.
    if (same && access.count == 1 && Continues(run, access.address, access.time_ns)) {
      Extend(run, access.address, access.time_ns);
      return;
    }
    // A run handed over whole that goes on where the last one stops, the same way.
    if (same && access.count > 1 && run.count > 1 && access.stride == run.stride &&
        access.interval_ns == run.interval_ns && access.address == next_address_ && access.time_ns == next_time_ns_) {
      run.count += access.count;
      next_address_ = access.LastAddress() + uint64_t(run.stride);
      next_time_ns_ = access.time_ns + access.count * run.interval_ns;
      return;
    }
  }
  // Reached only when nothing was merged, so the seal of a mark ends with the entry that follows
  // it.
  sealed_ = false;
  // An Access carries names but no Device. RecordNew sets the pointer again afterwards; until then
  // the inline path stays off.
  last_device_ = nullptr;
  entries_.push_back(std::move(access));
  // Where a run goes on; a single access may go on anywhere, so nothing is known yet.
  const Access &last = entries_.back();
  if (last.count > 1) {
    next_address_ = last.LastAddress() + uint64_t(last.stride);
    next_time_ns_ = last.time_ns + last.count * last.interval_ns;
  } else {
    next_address_ = next_time_ns_ = ~0ULL;
  }
}

bool Trace::NameIs(const Device &device, uint64_t offset, unsigned width, const std::string &name) {
  return device.RegisterName(offset, width) == name;
}

void Trace::RecordNew(uint64_t time_ns, AccessKind kind, AddressSpace space, unsigned width, uint64_t address,
                      uint64_t value, const Device *device, uint64_t offset) {
  Access access{time_ns, kind, space, uint8_t(width), address, value, {}, {}};
  if (device != nullptr) {
    access.device = std::string(device->Name());
    access.reg = device->RegisterName(offset, width);
  }
  Record(std::move(access));
  // Has to follow Record, which clears the pointer when it appends.
  last_device_ = device;
}

std::string RunText(const Access &run) {
  std::string text = "(" + std::to_string(run.count) + " accesses";
  if (run.stride != 0) text += ", address " + std::string(run.stride > 0 ? "+" : "-") +
                               std::to_string(run.stride > 0 ? run.stride : -run.stride) + " each";
  return text + ", every " + std::to_string(run.interval_ns) + " ns)";
}

std::vector<Access> Trace::Expand(size_t from) const {
  std::vector<Access> all;
  for (size_t e = from; e < entries_.size(); ++e) {
    const Access &entry = entries_[e];
    if (!entry.IsRun()) {
      all.push_back(entry);
      continue;
    }
    for (uint64_t i = 0; i < entry.count; ++i) all.push_back(entry.At(i));
  }
  return all;
}

}  // namespace sim

// The record of everything the driver did to the hardware, and of the spans of virtual time
// (stalls, SPI cycles, initialisers) that the timeline shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t { kRead, kWrite };
enum class AddressSpace : uint8_t { kMemory, kIo };

struct Access {
  uint64_t time_ns = 0;  // when the access was made, before its cost was added
  AccessKind kind = AccessKind::kRead;
  AddressSpace space = AddressSpace::kMemory;
  uint8_t width = 0;     // bytes: 1, 2 or 4
  uint64_t address = 0;  // physical address, or port number
  uint64_t value = 0;
  std::string device;    // the model's name, empty when nothing answered
  std::string reg;       // the register's name as the model knows it, may be empty

  bool IsRead() const { return kind == AccessKind::kRead; }
  bool IsWrite() const { return kind == AccessKind::kWrite; }
};

struct TimeSpan {
  std::string name;      // "Stall", "SPI cycle 0x9F", "SpiInitialize", ...
  std::string category;  // "stall", "spi", "initialiser", "service"
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
};

class Trace {
 public:
  void Record(Access access) { accesses_.push_back(std::move(access)); }
  void RecordSpan(TimeSpan span) { spans_.push_back(std::move(span)); }

  const std::vector<Access> &accesses() const { return accesses_; }
  const std::vector<TimeSpan> &spans() const { return spans_; }

  // A position to take the accesses made after it.
  size_t Mark() const { return accesses_.size(); }
  std::vector<Access> Since(size_t mark) const {
    return std::vector<Access>(accesses_.begin() + static_cast<std::ptrdiff_t>(mark), accesses_.end());
  }
  size_t SpanMark() const { return spans_.size(); }
  std::vector<TimeSpan> SpansSince(size_t mark) const {
    return std::vector<TimeSpan>(spans_.begin() + static_cast<std::ptrdiff_t>(mark), spans_.end());
  }

  void Clear() {
    accesses_.clear();
    spans_.clear();
  }

 private:
  std::vector<Access> accesses_;
  std::vector<TimeSpan> spans_;
};

}  // namespace sim

// The virtual clock. It moves only when the simulated world does something that takes time: a
// hardware access costs a board-set amount, a Stall advances it by its argument.
#pragma once

#include <cstdint>

namespace sim {

class Clock {
 public:
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  void AdvanceUs(uint64_t us) { now_ns_ += us * 1000; }

 private:
  uint64_t now_ns_ = 0;
};

}  // namespace sim

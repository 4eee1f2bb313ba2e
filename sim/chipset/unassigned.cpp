/*
 * Answers reads by repeating one fixed byte across the access width.
 */
#include "sim/chipset/unassigned.h"

namespace sim {

uint64_t Unassigned::Read(uint64_t, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(answer_) << (8 * i);
  return value;
}

}  // namespace sim

// What the targets share: a reader that takes typed values off the input (zeros once it runs
// out, so every input means something), and buffers that end at an inaccessible page, so that the
// uninstrumented driver reading or writing one byte past a buffer stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/guard_page.h"

namespace fuzz {

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - offset_; }

  template <class T>
  T Take() {
    T value{};
    size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
    if (n != 0) std::memcpy(&value, data_ + offset_, n);
    offset_ += sizeof(T);
    return value;
  }
  uint8_t Byte() { return Take<uint8_t>(); }
  bool Bool() { return (Byte() & 1) != 0; }
  // A value in [0, bound).
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : Take<uint64_t>() % bound; }
  std::vector<uint8_t> Bytes(size_t count) {
    size_t n = remaining() < count ? remaining() : count;
    std::vector<uint8_t> bytes(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return bytes;
  }
  std::vector<uint8_t> Rest() { return Bytes(remaining()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

using GuardedBuffer = test::GuardedBuffer;

}  // namespace fuzz

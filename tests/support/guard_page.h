// Bytes placed so that they end where a page without access begins: a routine that reads even one
// byte past them faults at once instead of reading on unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace test {

// `size` bytes that end exactly where an inaccessible page begins.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = ((size + page - 1) / page + 1) * page;
    void *map = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(map);
    mprotect(base_ + span_ - page, page, PROT_NONE);
    data_ = base_ + span_ - page - size;
  }
  ~GuardedBuffer() { munmap(base_, span_); }
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }
  template <class T>
  T *As() const {
    return reinterpret_cast<T *>(data_);
  }

 private:
  uint8_t *base_ = nullptr;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  size_t span_ = 0;
};

// A copy of `size` bytes in a guarded buffer.
class GuardedBytes : public GuardedBuffer {
 public:
  GuardedBytes(const void *bytes, size_t size) : GuardedBuffer(size) { std::memcpy(data(), bytes, size); }
  // A NUL-terminated text whose NUL is the last readable byte.
  explicit GuardedBytes(const char *text) : GuardedBytes(text, std::strlen(text) + 1) {}

  const char *text() const { return reinterpret_cast<const char *>(data()); }
};

}  // namespace test

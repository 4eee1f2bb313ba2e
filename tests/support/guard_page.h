// Bytes placed so that they end where a page without access begins: a routine that reads even one
// byte past them faults at once instead of reading on unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace test {

class GuardedBytes {
 public:
  GuardedBytes(const void *bytes, size_t size) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *region = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED || size > page_) std::abort();
    region_ = static_cast<uint8_t *>(region);
    mprotect(region_ + page_, page_, PROT_NONE);
    data_ = region_ + page_ - size;
    std::memcpy(data_, bytes, size);
  }
  // A NUL-terminated text whose NUL is the last readable byte.
  explicit GuardedBytes(const char *text) : GuardedBytes(text, std::strlen(text) + 1) {}
  ~GuardedBytes() { munmap(region_, 2 * page_); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  uint8_t *data() const { return data_; }
  const char *text() const { return reinterpret_cast<const char *>(data_); }

 private:
  size_t page_;
  uint8_t *region_ = nullptr;
  uint8_t *data_ = nullptr;
};

}  // namespace test

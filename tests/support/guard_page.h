// Bytes placed against pages without access: a routine that reads even one byte outside them
// faults at once instead of reading on unnoticed.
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

// One readable page between two pages without access: bytes placed at its start fault a routine
// that reads even one byte before them, bytes placed at its end one that reads a byte past them.
class FencedPage {
 public:
  FencedPage() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *map = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(map);
    if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) std::abort();
  }
  ~FencedPage() { munmap(base_, 3 * page_); }
  FencedPage(const FencedPage &) = delete;
  FencedPage &operator=(const FencedPage &) = delete;

  // `size` bytes that begin where the page without access below ends, or that end where the one
  // above begins.
  uint8_t *AtStart() const { return base_ + page_; }
  uint8_t *AtEnd(size_t size) const { return base_ + 2 * page_ - size; }

 private:
  size_t page_;
  uint8_t *base_ = nullptr;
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

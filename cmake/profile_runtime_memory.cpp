// The profile runtime's memcpy and memset in coverage images (cmake/coverage.cmake): plain byte
// loops, so that writing the counters neither runs nor counts the driver's own routines.

#include <stddef.h>

extern "C" void *TolvaneProfileMemcpy(void *destination, const void *source, size_t length) {
  auto *to = static_cast<unsigned char *>(destination);
  const auto *from = static_cast<const unsigned char *>(source);
  for (size_t i = 0; i < length; ++i) to[i] = from[i];
  return destination;
}

extern "C" void *TolvaneProfileMemset(void *destination, int value, size_t length) {
  auto *to = static_cast<unsigned char *>(destination);
  for (size_t i = 0; i < length; ++i) to[i] = static_cast<unsigned char>(value);
  return destination;
}

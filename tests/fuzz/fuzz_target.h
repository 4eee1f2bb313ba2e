// A fuzz target is one function over an input of bytes. The fuzz build makes each target a
// libFuzzer program; the test build links every target into the suite, which replays the inputs
// kept in the tree (the seed corpus and every past finding) through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

using TargetFunction = void (*)(const uint8_t *data, size_t size);

struct Registration {
  Registration(const char *name, TargetFunction function);
};
const std::vector<std::pair<std::string, TargetFunction>> &Targets();

// A check of the target failed: a finding. The fuzz build aborts, which libFuzzer reports with the
// input; the test build throws, and the replay names the input file.
[[noreturn]] void Fail(const char *file, int line, const std::string &what);

}  // namespace fuzz

#define FUZZ_CHECK(condition, what)                                        \
  do {                                                                     \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, std::string(what)); \
  } while (0)

#ifdef TOLVANE_FUZZ_ENTRY
#define TOLVANE_FUZZ_TARGET(name)                                           \
  static void FuzzOne(const uint8_t *data, size_t size);                    \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { \
    FuzzOne(data, size);                                                    \
    return 0;                                                               \
  }                                                                         \
  static void FuzzOne
#else
#define TOLVANE_FUZZ_TARGET(name)                                             \
  static void FuzzOne(const uint8_t *data, size_t size);                      \
  static const ::fuzz::Registration fuzz_registration_##name(#name, FuzzOne); \
  static void FuzzOne
#endif

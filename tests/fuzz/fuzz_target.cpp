/*
 * Gathers targets as static initializers register them, lists them for replay, and ends a failed
 * check.
 */
#include "tests/fuzz/fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fuzz {

namespace {
std::vector<std::pair<std::string, TargetFunction>> &Registry() {
  // Constructed on first use, since registrations in other source files may run before this file's
  // own statics.
  static std::vector<std::pair<std::string, TargetFunction>> registry;
  return registry;
}
}  // namespace

Registration::Registration(const char *name, TargetFunction function) { Registry().emplace_back(name, function); }

const std::vector<std::pair<std::string, TargetFunction>> &Targets() { return Registry(); }

void Fail(const char *file, int line, const std::string &what) {
  std::string message = std::string(file) + ":" + std::to_string(line) + ": " + what;
#ifdef TOLVANE_FUZZ_ENTRY
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  std::abort();
#else
  // Derives from std::exception, so the replay catches it and continues with the next input.
  throw std::runtime_error(message);
#endif
}

}  // namespace fuzz

// Every input kept in the tree for a fuzz target, its seed corpus and the findings of past runs,
// replayed through the target in the ordinary suite, so that a mended fault stays mended in every
// build, the sanitized one included.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const auto &[name, function] : fuzz::Targets()) names.push_back(name);
  return names;
}

class CorpusReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplayTest, EveryKeptInputPassesTheTarget) {
  fuzz::TargetFunction target = nullptr;
  for (const auto &[name, function] : fuzz::Targets())
    if (name == GetParam()) target = function;
  ASSERT_NE(target, nullptr);
  const std::filesystem::path folder = std::filesystem::path(TOLVANE_SOURCE_DIR) / "tests" / "fuzz" / GetParam();
  std::vector<std::filesystem::path> inputs;
  for (const char *kept : {"corpus", "regressions"}) {
    if (!std::filesystem::is_directory(folder / kept)) continue;
    for (const auto &entry : std::filesystem::directory_iterator(folder / kept))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  EXPECT_FALSE(inputs.empty()) << "a target keeps a seed corpus";
  for (const auto &path : inputs) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
      target(bytes.data(), bytes.size());
    } catch (const std::exception &e) {
      ADD_FAILURE() << path.string() << ": " << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplayTest, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace

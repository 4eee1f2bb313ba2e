// The boot report of tolvane-sim: the TSC frequency against the board's true one, the package
// lists with their strings per language, and the identity strings in every language.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/boards/strings_board.h"

namespace {

using nlohmann::json;

// Runs the tool and parses what it prints, with stderr dropped so that messages cannot mix with
// the JSON. Parsing does not throw: a failed popen gives null and bad output a discarded value,
// and the caller's is_object check catches both.
json BootReport() {
  std::string output;
  FILE *pipe = popen(TOLVANE_TOOL_PATH " boot --json 2>/dev/null", "r");
  if (pipe == nullptr) return json();
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  pclose(pipe);
  return json::parse(output, nullptr, false);
}

TEST(StringsReportTest, ShowsTheFrequencyTheListsAndTheIdentityOfTheBuiltInBoard) {
  json report = BootReport();
  ASSERT_TRUE(report.is_object());
  const json &tsc = report["sections"]["tsc_frequency"];
  EXPECT_EQ(tsc["true_hz"], sim::kDefaultTscHz);
  ASSERT_TRUE(tsc.contains("measured_hz"));
  // The error is worked out again from the reported frequency, so the tool's own figure is checked
  // too. A measurement 0.1% high gives 1000 ppm.
  double ppm = (tsc["measured_hz"].get<double>() - double(sim::kDefaultTscHz)) / double(sim::kDefaultTscHz) * 1e6;
  EXPECT_NEAR(tsc["error_ppm"].get<double>(), ppm, 0.01);
  EXPECT_LT(std::abs(ppm), 1500.0);

  const json &hii = report["sections"]["hii_strings"];
  ASSERT_EQ(hii["lists"].size(), 2u);
  const json &a = hii["lists"][0];
  EXPECT_EQ(a["name"], "list A");
  // This comes to 16443 bytes; a change in the size of list A's packages must be matched here.
  EXPECT_EQ(a["package_length"], 0x4027 - 4 + 24);
  const int a_counts[] = {180, 176, 3, 3};
  const int b_counts[] = {24, 16, 15, 15};  // 11 to 13 now in every language
  const char *languages[] = {"en-US", "fr-FR", "zh-TW", "ja-JP"};
  // Packages are matched by position, so their order in the report counts: at i = 1 both lists
  // must show fr-FR's counts, 176 and 16.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a["string_packages"][i]["language"], languages[i]);
    EXPECT_EQ(a["string_packages"][i]["strings"], a_counts[i]);
    EXPECT_EQ(hii["lists"][1]["string_packages"][i]["strings"], b_counts[i]);
  }

  // Ordered by string ID: entry k belongs to ID 11 + k, so the code base version is 13.
  const std::string expected[] = {sim::kDefaultVersionTexts.firmware_version, sim::kDefaultVersionTexts.product,
                                  sim::kDefaultVersionTexts.code_base_version};
  ASSERT_EQ(hii["identity"].size(), 3u);
  for (int k = 0; k < 3; ++k) {
    const json &entry = hii["identity"][k];
    EXPECT_EQ(entry["id"], 11 + k);
    ASSERT_EQ(entry["texts"].size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(entry["texts"][i]["language"], languages[i]);
      EXPECT_EQ(entry["texts"][i]["text"], expected[k]);
    }
  }
}

}  // namespace

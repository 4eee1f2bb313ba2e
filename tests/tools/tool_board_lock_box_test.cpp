// tolvane-sim boot's board section: how the board's lock box handler answers requests from SMM,
// after the lock and with the buffer in SMRAM, as the board file sets them.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/tool_runner.h"

namespace tooltest {
namespace {

using nlohmann::json;

// The text report's protocols row: what follows its label, up to the end of the line.
std::string ProtocolsRow(const std::string &report) {
  size_t at = report.find("\n  protocols ");
  if (at == std::string::npos) return "";
  size_t start = report.find_first_not_of(' ', at + 12);
  return report.substr(start, report.find('\n', start) - start);
}

TEST(ToolBoard, BoardSectionShowsHowTheLockBoxHandlerAnswersSmm) {
  ScratchDir dir;
  const std::string defaults = RunTool({"board", "default"}).out;
  ASSERT_NE(defaults.find("smm_requests_in_smram = \"answer\"\n"), std::string::npos) << defaults;
  ASSERT_NE(defaults.find("smm_requests_after_lock = \"carry-out\"\n"), std::string::npos) << defaults;
  auto with = [&](const char *after_lock, const char *in_smram) {
    std::string text = defaults;
    auto set = [&](const std::string &key, const std::string &from, const std::string &to) {
      size_t at = text.find(key + " = \"" + from + "\"");
      ASSERT_NE(at, std::string::npos) << key;
      text.replace(at, key.size() + from.size() + 5, key + " = \"" + to + "\"");
    };
    set("smm_requests_after_lock", "carry-out", after_lock);
    set("smm_requests_in_smram", "answer", in_smram);
    return text;
  };
  struct Case {
    const char *after_lock, *in_smram, *row;
  } cases[] = {
      {"carry-out", "answer", "all present at load"},
      {"carry-out", "ignore", "smm_requests_in_smram ignore"},
      {"refuse", "answer", "smm_requests_after_lock refuse"},
      {"refuse", "ignore", "smm_requests_after_lock refuse, smm_requests_in_smram ignore"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.after_lock) + " / " + c.in_smram);
    std::string file = dir.Write(std::string(c.after_lock) + "-" + c.in_smram + ".toml", with(c.after_lock, c.in_smram));
    ToolResult check = RunTool({"board", "check", file});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    ToolResult boot = RunTool({"boot", "--json", "--board", file});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    json report = boot.Json();
    const json &protocols = report["sections"]["board"]["protocols"];
    EXPECT_EQ(protocols["smm_requests_after_lock"], c.after_lock);
    EXPECT_EQ(protocols["smm_requests_in_smram"], c.in_smram);

    ToolResult text = RunTool({"--colour", "never", "boot", "--board", file});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(ProtocolsRow(text.out), c.row) << text.out.substr(0, 800);
  }

  // The built-in board says the same as the default board file.
  json builtin = RunTool({"boot", "--json"}).Json();
  EXPECT_EQ(builtin["sections"]["board"]["protocols"]["smm_requests_in_smram"], "answer");
  EXPECT_EQ(builtin["sections"]["board"]["protocols"]["smm_requests_after_lock"], "carry-out");
}

}  // namespace
}  // namespace tooltest

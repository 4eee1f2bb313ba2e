// The kept access traces: a boot and an S3 cycle on the built-in board and on every shipped board,
// access for access with their virtual times, as the run's image (host or shipping) makes them. A
// board that lists no call before the lock (the QEMU machines, whose boot alone is compared with a
// real run) has no S3 cycle to keep.
// scripts/update_golden_traces.sh rewrites them when the driver's access sequence changes on
// purpose; the change then shows in review as a diff of tests/golden/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line where the two differ, both sides shown.
std::string FirstDifference(const std::string &kept, const std::string &made) {
  std::vector<std::string> a = Lines(kept), b = Lines(made);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::string x = i < a.size() ? a[i] : "(end)", y = i < b.size() ? b[i] : "(end)";
    if (x != y) return "line " + std::to_string(i + 1) + ":\n  kept: " + x + "\n  made: " + y;
  }
  return "";
}

TEST(GoldenTrace, BootAndS3OnEveryBoardMatchTheKeptTraces) {
  const fs::path source = TOLVANE_SOURCE_DIR;
  std::vector<std::pair<std::string, std::string>> boards = {{"built-in", ""}};
  for (const std::string &file : sim::BoardFilesIn(TOLVANE_SOURCE_DIR "/boards"))
    boards.emplace_back(fs::path(file).stem().string(), file);
  std::set<std::string> expected;
  for (const auto &[name, file] : boards) {
    bool calls_before_lock = true;
    if (!file.empty()) {
      sim::BoardFileResult board = sim::LoadBoardFile(file);
      ASSERT_TRUE(board.problems.empty()) << file;
      calls_before_lock = !board.config->before_lock.empty();
    }
    for (const char *cycle : {"boot", "s3"}) {
      if (std::string(cycle) == "s3" && !calls_before_lock) continue;
      SCOPED_TRACE(name + " " + cycle);
      std::string kept_name = name + "." + cycle + ".trace";
      expected.insert(kept_name);
      std::vector<std::string> args = {"--colour", "never", "trace", "--golden"};
      if (std::string(cycle) == "s3") args.push_back("--s3");
      if (!file.empty()) args.insert(args.end(), {"--board", file});
      tooltest::ToolResult made = tooltest::RunTool(args);
      EXPECT_EQ(made.exit_code, 0) << made.err;
      std::ifstream in(source / "tests" / "golden" / kept_name);
      ASSERT_TRUE(in) << "no kept trace " << kept_name << " (scripts/update_golden_traces.sh writes it)";
      std::stringstream kept;
      kept << in.rdbuf();
      EXPECT_TRUE(kept.str() == made.out)
          << kept_name << " differs from this build's trace at " << FirstDifference(kept.str(), made.out)
          << "\nscripts/update_golden_traces.sh rewrites the kept traces when the change is meant";
    }
  }
  // No kept trace outlives its board.
  for (const auto &entry : fs::directory_iterator(source / "tests" / "golden"))
    EXPECT_EQ(expected.count(entry.path().filename().string()), 1u) << entry.path() << " belongs to no board";
}

}  // namespace

// Board files: arbitrary text through the reader and the check. A board that passes both is
// written back out, and the written file must read back without a problem and write out the same
// again: nothing the reader accepts is lost or changed by the writer.
#include <string>

#include "sim/boards/board_config.h"
#include "sim/boards/board_file.h"
#include "tests/fuzz/fuzz_target.h"

TOLVANE_FUZZ_TARGET(board_file)(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  // Relative file names resolve into a directory that does not exist, so no file is read.
  sim::BoardFileResult result = sim::ParseBoardFile(text, "fuzz.toml", "/nonexistent-board-dir");
  if (!result.ok()) {
    for (const sim::BoardFileProblem &problem : result.problems)
      FUZZ_CHECK(!problem.ToString().empty(), "a problem says what it is");
    return;
  }
  FUZZ_CHECK(result.config.has_value(), "a board without problems has a config");
  if (!sim::CheckBoardConfig(*result.config).empty()) return;
  sim::BoardNotes(*result.config);

  const std::string written = sim::WriteBoardFile(*result.config);
  sim::BoardFileResult again = sim::ParseBoardFile(written, "written.toml", "/nonexistent-board-dir");
  std::string problems;
  for (const sim::BoardFileProblem &problem : again.problems) problems += problem.ToString() + "\n";
  FUZZ_CHECK(again.ok(), "the written board reads back:\n" + problems + written);
  FUZZ_CHECK(sim::WriteBoardFile(*again.config) == written, "the written board writes out the same again");
}

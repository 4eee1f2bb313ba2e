// Board files: a board description in TOML, read into a BoardConfig and written from one. Reading is
// strict: a key the format does not have, a value of the wrong type or out of range, or a part no
// catalogue holds is a problem named by the key's dotted path and its line, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boards/board_config.h"

namespace sim {

struct BoardFileProblem {
  std::string file;
  uint32_t line = 0;  // 0 when the problem has no place in the file
  uint32_t column = 0;
  std::string key;  // dotted path: "pci[1].sata.mode"; empty for a syntax error
  std::string message;

  // "board.toml:12:9: pci[1].vendor: ..."
  std::string ToString() const;
};

struct BoardFileResult {
  std::string file;
  std::optional<BoardConfig> config;  // present when there were no problems
  std::vector<BoardFileProblem> problems;
  // Where each key was found, for problems found after reading.
  std::map<std::string, std::pair<uint32_t, uint32_t>> positions;

  bool ok() const { return problems.empty(); }
  // A problem about `key` (or the nearest enclosing key that has a place) found after reading.
  void AddProblem(const std::string &key, std::string message);
};

// `path` names the file in problems; relative file names in the board (the flash image, an image
// given as a path) are taken relative to `base_dir`.
BoardFileResult ParseBoardFile(std::string_view text, const std::string &path, const std::string &base_dir);
// The largest board file read: far above any board (PCD pointer values at their 1 MiB limit,
// written as TOML bytes, stay below it), and a bound on what a wrong file can make the reader hold.
inline constexpr uint64_t kMaxBoardFileSize = 16ull << 20;

// Reads and parses the file ("-": standard input); an unreadable file, one that is not a regular
// file, or one larger than kMaxBoardFileSize is a problem too.
BoardFileResult LoadBoardFile(const std::string &path);

// The board as a board file, with a comment on every section.
std::string WriteBoardFile(const BoardConfig &config);

// The board files of a folder (its *.toml, not those of folders inside it), in name order.
std::vector<std::string> BoardFilesIn(const std::string &folder);

}  // namespace sim

// One boot of the driver on a board: the world built from the built-in board or a board file,
// the image loaded and its entry run, the protocols that come late installed after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/uefi/system_table.h"
#include "sim/boards/board_config.h"
#include "sim/loader/loader.h"
#include "sim/world.h"

namespace tool {

struct BoardChoice {
  sim::BoardConfig config;
  std::string file;  // empty: the built-in board
  bool builtin() const { return file.empty(); }
  std::string Label() const {
    return builtin() ? "built-in board" : file == "-" ? "board from standard input" : "board " + file;
  }
};

// The board a --board option names, or the built-in one when `file` is empty. A board file with
// problems is reported on `err` with every problem's key and line; the caller exits with 2.
std::optional<BoardChoice> ChooseBoard(const std::string &file, std::ostream &err);

class BootRun {
 public:
  explicit BootRun(const BoardChoice &board);
  BootRun(const BootRun &) = delete;
  BootRun &operator=(const BootRun &) = delete;

  sim::World &world() { return *world_; }
  sim::LoadedImage &image() { return *image_; }
  const BoardChoice &board() const { return board_; }

  EFI_STATUS entry_status() const { return entry_status_; }
  uint64_t entry_start_ns() const { return entry_start_ns_; }
  uint64_t entry_end_ns() const { return entry_end_ns_; }
  // Protocols the board installed once the entry had returned, and when.
  struct Late {
    std::string what;
    uint64_t time_ns;
  };
  const std::vector<Late> &late() const { return late_; }
  // The configuration table as it was before the image was loaded.
  const std::vector<EFI_CONFIGURATION_TABLE> &configuration_before() const { return configuration_before_; }

 private:
  BoardChoice board_;
  std::unique_ptr<sim::World> world_;
  sim::LoadedImage *image_ = nullptr;
  EFI_STATUS entry_status_ = 0;
  uint64_t entry_start_ns_ = 0;
  uint64_t entry_end_ns_ = 0;
  std::vector<Late> late_;
  std::vector<EFI_CONFIGURATION_TABLE> configuration_before_;
};

// The symbol of the image an address lies in ("mFlashDevices[10].TypeInfo", "mSpiBase"), or its hex.
std::string SymbolOf(const sim::LoadedImage &image, uint64_t address);

}  // namespace tool

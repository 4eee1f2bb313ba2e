/*
 * Supplies benchmarks with boards, a clock and ready-built worlds. Board names come from file
 * names alone, while the configurations are parsed once, on the first lookup. A BoardWorld selects
 * the image kind, assembles the board and then loads the image, which has to happen before Boot.
 */
#include "bench/bench_worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "sim/boards/board_file.h"

namespace bench {

namespace {

std::vector<std::string> BoardFiles() { return sim::BoardFilesIn(TOLVANE_SOURCE_DIR "/boards"); }

}  // namespace

std::vector<std::string> ShippedBoardNames() {
  std::vector<std::string> names = {"built-in"};
  for (const std::string &file : BoardFiles()) names.push_back(std::filesystem::path(file).stem().string());
  return names;
}

const BoardEntry &ShippedBoard(const std::string &name) {
  // Initialised once and constant afterwards, so returned references stay valid for later callers.
  static const std::vector<BoardEntry> boards = [] {
    std::vector<BoardEntry> list = {{"built-in", sim::DefaultBoardConfig()}};
    for (const std::string &file : BoardFiles()) {
      sim::BoardFileResult result = sim::LoadBoardFile(file);
      if (!result.ok()) {
        std::fprintf(stderr, "bench: the board file %s has problems\n", file.c_str());
        // One bad board file ends the program, even when another board was asked for.
        std::exit(2);
      }
      list.push_back({std::filesystem::path(file).stem().string(), std::move(*result.config)});
    }
    return list;
  }();
  for (const BoardEntry &board : boards)
    if (board.name == name) return board;
  std::fprintf(stderr, "bench: no board %s\n", name.c_str());
  std::exit(2);
}

double HostSeconds() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  // 2 s and 500000000 ns give 2.5.
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::vector<sim::ImageKind> ImageKinds() {
  std::vector<sim::ImageKind> kinds = {sim::ImageKind::kHost};
  if (sim::ShippingImageBuilt()) kinds.push_back(sim::ImageKind::kEfi);
  return kinds;
}

BoardWorld::BoardWorld(const BoardEntry &board, sim::ImageKind kind, bool load)
    : world(std::make_unique<sim::World>()) {
  // Must precede BoardImagePath, which is given only the configuration and so depends on the kind
  // selected here.
  sim::SelectImage(kind);
  path = sim::BoardImagePath(board.config);
  assembled = sim::AssembleBoard(*world, board.config);
  if (load) Load();
}

// Sets image, which Boot dereferences; with `load` false the caller must call this first.
void BoardWorld::Load() { image = &world->loader().Load(sim::LoadOptions{.path = path}); }

EFI_STATUS BoardWorld::Boot() {
  EFI_STATUS status = image->Start();
  // Runs whatever Start returned; the caller gets Start's status.
  assembled.InstallLate();
  return status;
}

}  // namespace bench

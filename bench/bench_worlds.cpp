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

const std::vector<BoardEntry> &ShippedBoards() {
  static const std::vector<BoardEntry> boards = [] {
    std::vector<BoardEntry> list = {{"built-in", sim::DefaultBoardConfig()}};
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(TOLVANE_SOURCE_DIR) / "boards"))
      if (entry.path().extension() == ".toml") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto &file : files) {
      sim::BoardFileResult result = sim::LoadBoardFile(file.string());
      if (!result.ok()) {
        std::fprintf(stderr, "bench: the board file %s has problems\n", file.c_str());
        std::exit(2);
      }
      list.push_back({file.stem().string(), std::move(*result.config)});
    }
    return list;
  }();
  return boards;
}

double HostSeconds() {
  timespec now{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::vector<sim::ImageKind> ImageKinds() {
  std::vector<sim::ImageKind> kinds = {sim::ImageKind::kHost};
  if (sim::ShippingImageBuilt()) kinds.push_back(sim::ImageKind::kEfi);
  return kinds;
}

BoardWorld::BoardWorld(const BoardEntry &board, sim::ImageKind kind, bool load)
    : world(std::make_unique<sim::World>()) {
  sim::SelectImage(kind);
  path = sim::BoardImagePath(board.config);
  assembled = sim::AssembleBoard(*world, board.config);
  if (load) Load();
}

void BoardWorld::Load() { image = &world->loader().Load(sim::LoadOptions{.path = path}); }

EFI_STATUS BoardWorld::Boot() {
  EFI_STATUS status = image->Start();
  assembled.InstallLate();
  return status;
}

}  // namespace bench

// Worlds for the benchmarks: a board (the built-in one or a shipped board file) built into a fresh
// world with the driver image of either kind loaded, and the constants the figures are set
// against.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/boards/board_config.h"
#include "sim/loader/loader.h"
#include "sim/world.h"

namespace bench {

// The calibration window: 3579 ticks of the 3.579545 MHz PM timer, the floor no boot of this
// driver goes under, in virtual microseconds.
constexpr double kCalibrationWindowUs = 3579.0 / 3.579545;

struct BoardEntry {
  std::string name;  // "built-in", or the board file's stem
  sim::BoardConfig config;
};

// The names of the built-in board and of every board file of boards/, for registering
// benchmarks before main.
std::vector<std::string> ShippedBoardNames();
// The board of that name (read on first use, when the program runs: a board description built
// before main could meet the simulator's own tables not yet built).
const BoardEntry &ShippedBoard(const std::string &name);
inline const BoardEntry &BuiltInBoard() { return ShippedBoard("built-in"); }

// The image kinds this build can run: the host image, and the shipping image when it was built.
std::vector<sim::ImageKind> ImageKinds();

// Iterations of a benchmark that builds a world for each: the time measured is a part of each
// iteration, so a minimum time would ask for thousands of worlds.
constexpr int kWorldIterations = 40;

// Host time in seconds from the kernel itself: with the shipping image loaded the time-stamp
// counter traps, and the C library's clocks read it, so benchmarks that time a part of each
// iteration (UseManualTime) take their time here, at the cost of a system call.
double HostSeconds();

// A board built into a fresh world, the image loaded (not started) unless `load` is false.
struct BoardWorld {
  BoardWorld(const BoardEntry &board, sim::ImageKind kind, bool load = true);
  void Load();
  // Starts the image and installs what the board brings after the entry.
  EFI_STATUS Boot();

  std::unique_ptr<sim::World> world;
  std::string path;  // of the image the board names, of the kind asked for
  sim::AssembledBoard assembled;
  sim::LoadedImage *image = nullptr;
};

}  // namespace bench

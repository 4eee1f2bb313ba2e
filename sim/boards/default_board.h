// The built-in board: a realistic platform of this system-on-chip, what tolvane-sim runs when it
// is given no board file.
#pragma once

namespace sim {

class World;

// When a protocol of the board appears: before the driver loads, later (installed by the test or
// the board's script), or never.
enum class Arrival { kAtLoad, kLater, kNever };

struct BoardOptions {
  Arrival pointer_registration = Arrival::kAtLoad;
  Arrival pcd = Arrival::kAtLoad;
  Arrival platform_settings = Arrival::kAtLoad;
  Arrival hii = Arrival::kAtLoad;
};

void BuildDefaultBoard(World &world, const BoardOptions &options = {});

}  // namespace sim

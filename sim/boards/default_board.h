// The built-in board: a realistic platform of this system-on-chip, what tolvane-sim runs when it
// is given no board file.
#pragma once

namespace sim {

class World;

void BuildDefaultBoard(World &world);

// The firmware part of the board: DXE services in the configuration table, the pointer
// registration protocol.
void AddDefaultFirmware(World &world);

}  // namespace sim

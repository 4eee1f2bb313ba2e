// What an attacker does to the saved S3 state between lock and resume. Most kinds alter only what
// lies in ACPI NVS memory, which any code running after lock can write: the boot script table and
// the shared state record. The last three also reach what only SMM can: a lock box discarded, as
// after a corrupted SMRAM.
#pragma once

#include <string>
#include <vector>

namespace sim {

class World;

struct TamperKind {
  const char *name;
  const char *what;
  bool nvs_only;  // true: within reach of code running after lock, the lock boxes intact
};
// "none" first.
const std::vector<TamperKind> &TamperKinds();
bool IsTamperKind(const std::string &name);

// Applies the kind to the closed table whose state record the configuration database publishes;
// returns what was done, or why nothing was ("the table has no memory write to alter").
std::string ApplyTamper(World &world, const std::string &kind);

}  // namespace sim

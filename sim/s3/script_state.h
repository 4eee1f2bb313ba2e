// The boot script state records as the configuration database names them, for the simulator's own
// readers (the tool's S3 cycle, whole-boot scenarios): each followed only into simulated memory.
#pragma once

#include "platform/protocols/boot_script.h"
#include "sim/world.h"

namespace sim {

// The shared record (token 0x30000), or null when there is none in simulated memory.
BootScriptState *SharedScriptState(World &world);
// The record that describes the table now: an SMM instance's copy in SMRAM once it took the table
// over (it counts the records added after lock), else the shared one.
BootScriptState *ScriptStateInUse(World &world);

}  // namespace sim

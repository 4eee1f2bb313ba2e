// The S3 cycle of a booted board: the services the board calls before lock, the lock, the boot
// script and the lock boxes, an optional tamper between lock and resume, the suspend and the
// resume, and for every register the script touches its value before suspend, after suspend and
// after resume with a verdict ("restored", "kept", "not restored").
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/boards/board_config.h"
#include "sim/world.h"
#include "tools/format.h"
#include "tools/services.h"

namespace tool {

struct S3Tamper {
  const char *name;
  const char *what;
};
// "none" first.
std::vector<S3Tamper> S3Tampers();

// The services a board calls before lock, through the DXE driver's protocol, and after lock, made in
// SMM by an SMM instance of the driver once it took the table over.
struct S3Calls {
  std::vector<ServiceCall> before_lock;
  std::vector<ServiceCall> after_lock;
};
S3Calls ParseS3Calls(const sim::BoardConfig &config);

// "ok" in the facts is false when a service failed, a register was not restored, the replay was
// refused, or code in SMM called out of SMRAM.
nlohmann::json RunS3Cycle(sim::World &world, const S3Calls &calls, const std::string &tamper);
void RenderS3Cycle(std::ostream &out, const nlohmann::json &facts, const Style &style);

// The services a board calls around the lock, or none with the reason on standard error (for
// `command`) when the board lists none before lock.
std::optional<S3Calls> BoardS3Calls(const sim::BoardConfig &config, const std::string &label, const char *command);

}  // namespace tool

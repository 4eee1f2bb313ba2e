// A boot runs in a child process: a board on which the driver hangs (a poll of a timer the board
// does not decode has no time-out) makes the simulator stop itself, and the tool reports that as
// a failure of the board, with the simulator's reason, instead of dying with it.
#pragma once

#include <functional>

namespace tool {

// Runs `command` in a child and returns its exit code; when the child was stopped by a signal,
// says why on standard error (and, for `json`, as a JSON document on standard output) and
// returns 1.
int RunIsolated(const std::function<int()> &command, bool json);

}  // namespace tool

// The subcommands of tolvane-sim. Each returns the process exit code: 0 success, 1 the driver or
// the board reported a failure (a failed entry, a fault of the driver recorded by the simulator, a
// register not restored on resume, a malformed boot script table), 2 bad usage (a malformed command
// line, an unknown service, an unreadable or malformed board file, an unreadable dump).
#pragma once

#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/world.h"
#include "tools/format.h"

namespace tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Output {
  bool json = false;
  Style style{false};
};

int CmdBoot(const std::string &board, const Output &output);
int CmdCall(const std::string &board, const std::vector<std::string> &call, const Output &output);
int CmdS3(const std::string &board, const std::string &tamper, const Output &output);
// `s3`: the accesses of the board's S3 cycle after the boot instead of the boot's; `golden`: the
// stable text the kept traces hold (sim::TraceText), unfiltered.
int CmdTrace(const std::string &board, const std::string &filter, bool s3, bool golden, const Output &output);
int CmdBootScript(const std::string &file, const Output &output);
int CmdTimeline(const std::string &board, const std::string &file);
int CmdBoardDefault();
int CmdBoardCheck(const std::string &file, const Output &output);

// The world's record of driver faults, as JSON, and for people.
nlohmann::json GuestErrors(const sim::World &world);
void PrintGuestErrors(std::ostream &out, const sim::World &world, const Style &style);

// One JSON document on standard output.
void PrintJson(const nlohmann::json &document);
// The facts with every string in them escaped for a terminal (sim::EscapeText): what the text
// reports print comes from the board and the driver's memory, and a newline or an ESC in it must
// neither break a line nor reach the terminal. JSON escapes for itself and takes the facts as they are.
nlohmann::json TextFacts(const nlohmann::json &facts);

}  // namespace tool

// The chipset services by the names tolvane-sim gives them on its command line and in board
// files ("sata-port-reset 2"), parsed, called through the protocol table, their results decoded.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/chipset/pci_function.h"
#include "sim/world.h"
#include "tools/format.h"

namespace tool {

struct ServiceCall {
  std::string name;  // "sata-port-reset"
  std::vector<uint64_t> numbers;  // the numeric arguments, in order
  sim::PciAddress bdf;            // the policy services' function
};

struct ServiceInfo {
  const char *name;
  int slot;
  const char *member;  // the protocol table member
  const char *usage;   // "PORT"
};
const std::vector<ServiceInfo> &ServiceTable();

// Words of a call, as a shell would split them (no quoting).
std::vector<std::string> SplitWords(const std::string &text);
// A call from its words; on failure `error` says what is wrong with which argument.
std::optional<ServiceCall> ParseServiceCall(const std::vector<std::string> &words, std::string &error);

// Checks the service calls a board file lists before lock; each bad one is a problem of the file.
void CheckBoardServices(sim::BoardFileResult &result);

// Calls the service on the booted world: its status, results decoded, and the access trace and
// stalls of the call. Blocks the service hands out are freed as a caller would.
nlohmann::json CallService(sim::World &world, const ServiceCall &call);
void RenderServiceCall(std::ostream &out, const nlohmann::json &facts, const Style &style);

}  // namespace tool

// tolvane-sim call: boot, then one chipset service by name.
#include <iostream>

#include "sim/escape.h"
#include "tools/commands.h"
#include "tools/json_keys.h"
#include "tools/services.h"
#include "tools/session.h"

namespace tool {

// The call is parsed before the board is chosen and booted, so a mistyped service ends with a
// usage error without a boot. Then the service runs on the booted world, and its facts feed either
// the JSON document or the text.
int CmdCall(const std::string &board_file, const std::vector<std::string> &words, const Output &output) {
  std::string error;
  std::optional<ServiceCall> call = ParseServiceCall(words, error);
  if (!call) {
    std::cerr << "tolvane-sim call: " << error << "\n";
    return kExitUsage;
  }
  std::optional<BoardChoice> board = ChooseBoard(board_file, std::cerr);
  if (!board) return kExitUsage;
  BootRun run(*board);
  nlohmann::json facts = CallService(run.world(), *call);
  // Success needs all four: a good entry status, a call that was really made, a status of exactly
  // EFI_SUCCESS, and no guest errors, including those the call itself raised.
  bool failed = EFI_ERROR(run.entry_status()) || !facts["called"].get<bool>() || facts["status"] != "EFI_SUCCESS" ||
                !run.world().guest_errors().empty();

  if (output.json) {
    PrintJson({{"board", {{"name", board->config.name}, {"file", BoardFileJson(board->file)}}},
               {"entry_status", StatusName(run.entry_status())},
               {"call", facts},
               {"guest_errors", GuestErrors(run.world())},
               {"ok", !failed}});
    return failed ? kExitFailure : kExitOk;
  }
  const Style &style = output.style;
  std::cout << style(Style::kHeading, "tolvane-sim call") << " " << call->name << " on the "
            << sim::EscapeText(board->Label()) << " (the entry returned " << style.Status(run.entry_status()) << ")\n";
  // Only the text output is escaped; the JSON above carries the raw facts.
  RenderServiceCall(std::cout, TextFacts(facts), style);
  PrintGuestErrors(std::cout, run.world(), style);
  return failed ? kExitFailure : kExitOk;
}

}  // namespace tool

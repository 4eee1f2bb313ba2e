// tolvane-sim s3: boot, then the S3 cycle with a verdict for every register the boot script touches.
#include <iostream>

#include "sim/escape.h"

#include "tools/commands.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/s3_cycle.h"
#include "tools/session.h"

namespace tool {

using nlohmann::json;

// All the input is checked before the boot: the tamper name, then the board, then whether the
// board lists calls to make before lock. Each of these ends with a usage error, so only a run that
// can be judged reaches RunS3Cycle.
int CmdS3(const std::string &board_file, const std::string &tamper, const Output &output) {
  bool known = false;
  for (const S3Tamper &t : S3Tampers()) known = known || tamper == t.name;
  if (!known) {
    std::string kinds;
    for (const S3Tamper &t : S3Tampers()) kinds += (kinds.empty() ? "" : ", ") + std::string(t.name);
    std::cerr << "tolvane-sim s3: --tamper \"" << sim::EscapeText(tamper) << "\" is not one of " << kinds
              << " (tolvane-sim s3 --help says what each does)\n";
    return kExitUsage;
  }
  std::optional<BoardChoice> board = ChooseBoard(board_file, std::cerr);
  if (!board) return kExitUsage;
  std::optional<S3Calls> calls = BoardS3Calls(board->config, board->Label(), "s3");
  if (!calls) return kExitUsage;

  BootRun run(*board);
  sim::World &world = run.world();
  json facts = RunS3Cycle(world, *calls, tamper);
  // Reads the cycle's own ok before it is overwritten below with the verdict of the whole command,
  // which also covers the entry status and guest errors.
  bool failed = EFI_ERROR(run.entry_status()) || !facts["ok"].get<bool>() || !world.guest_errors().empty();
  facts["board"] = {{"name", board->config.name}, {"file", BoardFileJson(board->file)}};
  facts["entry_status"] = StatusName(run.entry_status());
  facts["guest_errors"] = GuestErrors(world);
  facts["ok"] = !failed;

  if (output.json) {
    PrintJson(facts);
    return failed ? kExitFailure : kExitOk;
  }
  const Style &style = output.style;
  std::cout << style(Style::kHeading, "tolvane-sim s3") << " on the " << sim::EscapeText(board->Label())
            << " (the entry returned " << style.Status(run.entry_status()) << ")\n";
  RenderS3Cycle(std::cout, TextFacts(facts), style);
  PrintGuestErrors(std::cout, world, style);
  return failed ? kExitFailure : kExitOk;
}

// Turns the board's two lists of call texts into parsed calls, keeping their order. A text that
// fails to parse would be dropped without a message, so the board must have been checked first.
S3Calls ParseS3Calls(const sim::BoardConfig &config) {
  // ChooseBoard has checked every call the board lists.
  S3Calls calls;
  // Each pair holds pointers, so one loop body reads either list and appends straight into the
  // matching member of calls.
  for (auto [texts, parsed] : {std::pair{&config.before_lock, &calls.before_lock},
                               std::pair{&config.after_lock, &calls.after_lock}}) {
    for (const std::string &text : *texts) {
      std::string error;
      if (std::optional<ServiceCall> call = ParseServiceCall(SplitWords(text), error)) parsed->push_back(*call);
    }
  }
  return calls;
}

// Returns nothing, after printing the reason, when before_lock is empty; an empty after_lock is
// accepted. The command text only fills in the message, as in "s3" here or "trace --s3" from the
// trace command.
std::optional<S3Calls> BoardS3Calls(const sim::BoardConfig &config, const std::string &label, const char *command) {
  if (config.before_lock.empty()) {
    std::cerr << "tolvane-sim " << command << ": the " << label
              << " calls no service before lock ([s3] before_lock is empty), so the boot script holds no register "
                 "to check\n";
    return std::nullopt;
  }
  return ParseS3Calls(config);
}

}  // namespace tool

// tolvane-sim: boots the driver on a simulated board and shows everything it did.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>

#include "sim/loader/loader.h"
#include "tools/commands.h"
#include "tools/isolate.h"
#include "tools/output.h"
#include "tools/s3_cycle.h"
#include "tools/services.h"

namespace {

// An empty value is refused by name rather than read as the value left out: `--board ""` is not
// the built-in board, `--filter ""` not the whole trace.
const CLI::Validator kNonEmpty(
    [](std::string &value) { return value.empty() ? std::string("an empty value names nothing") : std::string(); }, "",
    "NONEMPTY");

// Binds the subcommand's --board to the caller's string. The string stays empty when the option is
// not given, and empty is how the commands are told to use the built-in board, which is why an
// explicit empty value has to be refused here.
void AddBoardOption(CLI::App &command, std::string &board) {
  command.add_option("--board", board, "Board file (TOML, - for standard input); the built-in board when not given")
      ->type_name("FILE")
      ->check(kNonEmpty);
}

// Declares the command line, parses it, settles the image and the colour, then hands over to one
// command and returns its exit code. Parse errors are turned into exit codes here; other
// exceptions pass through to main.
int Run(int argc, char **argv) {
  CLI::App app{"tolvane-sim: boot the Tolvane driver on a simulated board, see everything it did, run its "
               "services, suspend and resume.",
               "tolvane-sim"};
  // Exactly one subcommand has to be named; the dispatch at the end relies on it.
  app.require_subcommand(1);
  // Lets an option of the app follow the subcommand, as in `boot --image host`. Subcommands copy
  // this setting from the app when they are created, so it has to come before the first
  // add_subcommand.
  app.fallthrough();
  // A usage error is one line, like every other refusal.
  app.failure_message([](const CLI::App *, const CLI::Error &error) {
    return "tolvane-sim: " + std::string(error.what()) + " (--help shows the usage)\n";
  });
  std::string colour = "auto";
  app.add_option("--colour,--color", colour, "Colour the output: auto (on a terminal), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  // The shipping image when it was built and can run in this build, unless TOLVANE_IMAGE names
  // another.
  const char *image_env = std::getenv("TOLVANE_IMAGE");
  // A variable that is set but empty counts as unset. The result is only the default: --image on
  // the command line overwrites it.
  std::string image = image_env != nullptr && *image_env != '\0' ? image_env
                      : sim::ShippingImageRunsHere()              ? "efi"
                                                                  : "host";
  app.add_option("--image", image,
                 "The driver image to run: efi (tolvane.efi itself, the default when it was built and can run "
                 "here) or host (the same sources as a host shared object)")
      ->check(CLI::IsMember({"efi", "host"}));

  // These variables are shared between subcommands: `file`, for instance, serves both `bootscript`
  // and `board check`. They cannot collide, because one run parses only one of those commands.
  std::string board, tamper = "none", filter, file, output;
  bool json = false;
  std::vector<std::string> call;

  CLI::App *boot = app.add_subcommand("boot", "Load the driver, run its entry, print the report, then unload it");
  AddBoardOption(*boot, board);
  boot->add_flag("--json", json, "The report as one JSON document");

  CLI::App *call_command = app.add_subcommand("call", "Boot, then call one chipset service by name with its arguments");
  // The help text is built from the service table, so it follows the table without an edit here.
  // An empty usage string adds nothing after the name.
  std::string services = "Services:";
  for (const tool::ServiceInfo &service : tool::ServiceTable())
    services += std::string("\n  ") + service.name + (*service.usage ? std::string(" ") + service.usage : "") +
                "\n      slot " + std::to_string(service.slot) + ", " + service.member;
  call_command->footer(services);
  AddBoardOption(*call_command, board);
  call_command->add_flag("--json", json, "The call as one JSON document");
  // One or more words go into `call`: the first is the service's name and the rest are its
  // arguments, so call[0] exists whenever parsing succeeds.
  call_command->add_option("service", call, "SERVICE ARGS...: the service's name, then its arguments")
      ->required()
      ->expected(1, -1);

  CLI::App *s3 = app.add_subcommand("s3", "Boot, call the board's services, lock, suspend, resume and replay");
  AddBoardOption(*s3, board);
  s3->add_flag("--json", json, "The S3 cycle as one JSON document");
  s3->add_option("--tamper", tamper, "Disturb the saved state between lock and resume (the kinds are listed below)")
      ->type_name("KIND")
      ->check(kNonEmpty);
  // The kinds are listed for the help only. Parsing refuses just an empty kind; any other word
  // reaches CmdS3 as typed.
  std::string tampers = "Tamper kinds:";
  for (const tool::S3Tamper &t : tool::S3Tampers()) tampers += std::string("\n  ") + t.name + "\n      " + t.what;
  s3->footer(tampers);

  CLI::App *trace = app.add_subcommand("trace", "The hardware access trace of a boot, one access a line");
  AddBoardOption(*trace, board);
  trace->add_option("--filter", filter,
                    "Only these addresses: START-END, START+SIZE, ADDRESS or a device name, separated by commas")
      ->type_name("RANGE")
      ->check(kNonEmpty);
  bool trace_s3 = false, golden = false;
  trace->add_flag("--s3", trace_s3,
                  "The accesses of the S3 cycle after the boot (the board's services, lock, suspend, resume, replay)");
  trace->add_flag("--golden", golden,
                  "The stable text of the kept traces: every access, a run of one repeated access as one line with "
                  "its count")
      ->excludes("--filter");

  CLI::App *bootscript = app.add_subcommand("bootscript", "Decode a boot script table from a binary dump");
  bootscript->add_option("file", file, "The dump")->required()->type_name("FILE")->check(kNonEmpty);
  bootscript->add_flag("--json", json, "The decoded table as one JSON document");

  CLI::App *timeline = app.add_subcommand("timeline", "The boot as a Chrome trace-event file (Perfetto, chrome://tracing)");
  AddBoardOption(*timeline, board);
  timeline->add_option("-o,--output", output, "The JSON file to write; - for standard output")
      ->required()
      ->type_name("FILE.json")
      ->check(kNonEmpty);

  CLI::App *board_command = app.add_subcommand("board", "Board files: print the built-in board, or check one");
  // `board` alone is a usage error, just as the tool's name alone is.
  board_command->require_subcommand(1);
  board_command->add_subcommand("default", "Print the built-in board as a board file to start from");
  CLI::App *check = board_command->add_subcommand("check", "Validate a board file and say which key is wrong");
  check->add_option("file", file, "The board file")->required()->type_name("FILE")->check(kNonEmpty);
  check->add_flag("--json", json, "The problems as one JSON document");

  try {
    // A request for help also leaves parse as a ParseError, so the handler below deals with
    // success as well as with mistakes.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // A word where a command belongs that names none: say which word, and what the commands are.
    CLI::App *level = board_command->parsed() ? board_command : &app;
    // `true` also collects the words left over inside subcommands, so a bad word after `board` is
    // found too.
    std::vector<std::string> rest = app.remaining(true);
    // `tolvane-sim bot` fails because the required subcommand is missing and leaves "bot" over, so
    // it is named as an unknown command. A leftover that starts with '-' is a mistyped option and
    // gets the general message below.
    if (dynamic_cast<const CLI::RequiredError *>(&error) != nullptr && !rest.empty() && !rest[0].empty() &&
        rest[0][0] != '-') {
      std::string known;
      // The empty filter makes get_subcommands return every declared command; without an argument
      // it would return only those that were parsed.
      for (const CLI::App *command : level->get_subcommands({})) known += (known.empty() ? "" : ", ") + command->get_name();
      std::cerr << (level == &app ? "tolvane-sim" : "tolvane-sim " + level->get_name()) << ": unknown command \""
                << rest[0] << "\"; the commands are " << known << "\n";
      return tool::kExitUsage;
    }
    // exit prints the help or the error line. The library's own codes, such as 106 for a missing
    // required argument, are folded into 2, and only help keeps 0.
    int code = app.exit(error);
    return code == 0 ? tool::kExitOk : tool::kExitUsage;
  }

  sim::ImageKind kind = sim::ImageKind::kHost;
  // --image is checked as it is parsed; only the variable's default can still name neither.
  if (!sim::ParseImageKind(image, &kind)) {
    std::cerr << "tolvane-sim: TOLVANE_IMAGE is \"" << image << "\": it names the image to run, efi or host\n";
    return tool::kExitUsage;
  }
  // Refused before any boot, so a missing image is a usage error that shows the path looked for.
  if (kind == sim::ImageKind::kEfi && !sim::ShippingImageBuilt()) {
    std::cerr << "tolvane-sim: --image efi: the shipping image " << sim::EfiImagePath() << " was not built\n";
    return tool::kExitUsage;
  }
  // Has to precede the dispatch: the choice must be in force before a command starts its child
  // process.
  sim::SelectImage(kind);

  tool::Output out;
  out.json = json;
  // The terminal is consulted only for auto; always and never decide by themselves.
  out.style = tool::Style(colour == "always" || (colour == "auto" && tool::StdoutWantsColour()));

  // Every command that boots the driver runs isolated from a simulation that stops itself.
  if (boot->parsed()) return tool::RunIsolated([&] { return tool::CmdBoot(board, out); }, json);
  if (call_command->parsed()) return tool::RunIsolated([&] { return tool::CmdCall(board, call, out); }, json);
  if (s3->parsed()) return tool::RunIsolated([&] { return tool::CmdS3(board, tamper, out); }, json);
  // `trace` and `timeline` have no --json flag, so a stopped child is explained on standard error
  // alone.
  if (trace->parsed()) return tool::RunIsolated([&] { return tool::CmdTrace(board, filter, trace_s3, golden, out); }, false);
  if (timeline->parsed()) return tool::RunIsolated([&] { return tool::CmdTimeline(board, output); }, false);
  // Reads a dump without booting the driver, so it needs no child process, and neither do the two
  // commands after it.
  if (bootscript->parsed()) return tool::CmdBootScript(file, out);
  if (check->parsed()) return tool::CmdBoardCheck(file, out);
  // Only `board default` can be left, since both levels require a subcommand and every other one
  // has returned.
  return tool::CmdBoardDefault();
}

}  // namespace

int main(int argc, char **argv) {
  // Must come before Run, because parsing may already print the help to std::cout.
  tool::InstallCheckedStdout();
  // Stays in place when Run throws, so an escaped exception exits with 1.
  int code = tool::kExitFailure;
  // The last line of defence: whatever escapes is one line on standard error, not an abort.
  try {
    code = Run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "tolvane-sim: " << error.what() << "\n";
  }
  // Runs after an exception too, and may replace the code: a command that returned 0 still exits
  // with 1 if its output met a full disk.
  return tool::FinishOutput(code);
}

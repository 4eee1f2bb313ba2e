// tolvane-sim boot, trace, timeline and the board files, run as the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/tools/tool_runner.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Runs the simulator's command-line tool and judges it by its exit code and by what it prints, as
// JSON for facts and as text for wording. Several board tests share one path: they take the text
// that `board default` prints, edit it, write it to a scratch directory and hand it back with
// --board. Those edits look for exact lines, so rewording the default board file means changing
// them here too. Exit code 0 is a good run, 1 a run that finished with faults or losses, and 2
// input the tool refused.
TEST(ToolBoot, JsonReportHasTheBootsKeyFacts) {
  ToolResult run = RunTool({"boot", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json report = run.Json();
  EXPECT_TRUE(report["ok"].get<bool>());
  EXPECT_EQ(report["entry_status"], "EFI_SUCCESS");
  // A const view into report, which has to outlive it. On a const json value operator[] needs the
  // key to exist; it does not add a null the way the non-const one does.
  const json &s = report["sections"];

  std::vector<std::string> names;
  for (const json &step : s["entry"]["initialisers"]) {
    names.push_back(step["name"]);
    EXPECT_EQ(step["status"], "EFI_SUCCESS") << step["name"];
  }
  // The order is compared as well as the names: the index 3 used below to reach
  // InitializeTscFrequency depends on it.
  EXPECT_EQ(names, (std::vector<std::string>{"ServiceTables", "PointerRegistrationInit", "DxeServices",
                                              "InitializeTscFrequency", "SpiInitialize", "LocateHiiProtocols",
                                              "InitializeFlashDevice", "RegisterStringPackagesA",
                                              "RegisterStringPackagesB", "BootScriptInit"}));
  // The TSC window is about one millisecond of PM timer ticks.
  uint64_t tsc_ns = s["entry"]["initialisers"][3]["duration_ns"];
  // 3579 ticks at 3.579545 MHz last 999,848 ns, and the window must be longer than that. It closes
  // within about one poll, 3.6 ticks or 1 µs, of the 3580th tick, near 1,001,100 ns, so the upper
  // bound leaves a little room for the rest of the initialiser.
  EXPECT_GT(tsc_ns, 999'000u);
  EXPECT_LT(tsc_ns, 1'002'000u);

  // Found by name, so that the place of the protocol in the report's list does not matter. It
  // stays null when no entry has that name, and the assertion after the loop then ends the test
  // before the pointer is used.
  const json *chipset = nullptr;
  for (const json &p : s["protocols"]["protocols"])
    if (p["name"] == "chipset services") chipset = &p;
  ASSERT_NE(chipset, nullptr);
  EXPECT_EQ((*chipset)["size"], 112);
  EXPECT_EQ((*chipset)["slots"], json({1, 5, 6, 9, 11, 12, 13}));

  const json &flash = s["flash"];
  EXPECT_TRUE(flash["identified"].get<bool>());
  EXPECT_EQ(flash["vendor"], "Winbond");
  EXPECT_EQ(flash["device"], "W25Q64BV");
  EXPECT_EQ(flash["record"], 11);
  // 8 << 20 is 8,388,608 bytes, the same as the 2048 blocks of 4096 bytes expected below, so the
  // three figures have to change together for another part.
  EXPECT_EQ(flash["size_bytes"], 8u << 20);
  EXPECT_EQ(flash["block_count"], 2048);
  EXPECT_EQ(flash["block_size_bytes"], 4096);
  EXPECT_NE(flash["method"].get<std::string>().find("EF 40 17"), std::string::npos);

  // Measured against the PM timer, within the 1 ms window's resolution of the true frequency.
  ASSERT_EQ(s["configuration_table"]["added"].size(), 1u);
  const json &tsc = s["configuration_table"]["added"][0];
  EXPECT_EQ(tsc["guid"], "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687");
  double truth = s["board"]["tsc_hz"].get<double>();
  // A relative bound: at 1,833,333,333 Hz the measured value may be off by about 1.83 MHz either
  // way. The error_ppm check further down sets the same limit of 1000 ppm on the figure the report
  // works out itself.
  EXPECT_LT(std::abs(tsc["value_hz"].get<double>() - truth) / truth, 1e-3);

  // 29 records' TypeInfo and 29 list slots, the current device, the SPI pointers and the
  // protocol's own pointer.
  const json &calls = s["pointer_registrations"]["calls"];
  // Counts the symbols that start with the prefix. rfind with position 0 can match only at the
  // very beginning, so a name that merely contains the prefix later on is not counted.
  auto count = [&](const std::string &prefix) {
    return std::count_if(calls.begin(), calls.end(),
                         [&](const json &c) { return c["symbol"].get<std::string>().rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count("mFlashDevices["), 29);
  EXPECT_EQ(count("mFlashDeviceList["), 29);
  EXPECT_EQ(count("mCurrentFlashDevice"), 1);
  EXPECT_EQ(count("PointerRegistration"), 1);

  const json &tsc_section = s["tsc_frequency"];
  EXPECT_EQ(tsc_section["true_hz"], 1'833'333'333u);
  EXPECT_LT(std::abs(tsc_section["error_ppm"].get<double>()), 1000.0);
  ASSERT_EQ(s["hii_strings"]["lists"].size(), 2u);
  ASSERT_EQ(s["hii_strings"]["identity"].size(), 3u);
  EXPECT_EQ(s["hii_strings"]["identity"][0]["texts"][0]["text"], "TLV.1.04.0212");

  // The services called once each, every block they handed out freed again; the S3 cycle clean.
  const json &services = s["chipset_services"];
  EXPECT_EQ(services["sata_port_reset"]["status"], "EFI_SUCCESS");
  EXPECT_EQ(services["irq_routing"]["results"]["slots"].size(), 7u);
  EXPECT_EQ(services["policies"].size(), 5u);  // 0:19.0, 0:29.0, 0:31.0, 1:0.0, 2:0.0
  EXPECT_EQ(services["pool_blocks_left"], 0);
  EXPECT_TRUE(s["s3_resume"]["ok"].get<bool>());
  EXPECT_TRUE(s["spi_controller"]["descriptor"]["valid"].get<bool>());
  EXPECT_EQ(s["spi_controller"]["cycles"]["failed"], 0);

  const json &unload = report["unload"];
  EXPECT_EQ(unload["status"], "EFI_SUCCESS");
  // An item counts when it contains the text anywhere, so the report may put more words around it
  // without breaking these checks.
  auto has = [](const json &list, const std::string &text) {
    return std::any_of(list.begin(), list.end(),
                       [&](const json &item) { return item.get<std::string>().find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has(unload["removed"], "chipset services"));
  EXPECT_TRUE(has(unload["removed"], "pointer registration of PointerRegistration"));
  EXPECT_TRUE(has(unload["stayed"], "TSC frequency configuration table entry"));
  EXPECT_TRUE(has(unload["stayed"], "HII package list 3B4D9B23-95AC-44F6-9FCD-0E9594586C72"));
  EXPECT_TRUE(report["guest_errors"].empty());
}

TEST(ToolBoot, TextReportInAPipeHasUnitsAndNoColour) {
  ToolResult run = RunTool({"boot"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The escape character starts a terminal colour sequence, so a single one anywhere in the output
  // fails the test.
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  for (const char *text : {"ImageEntryPoint returned EFI_SUCCESS", "InitializeTscFrequency", "Winbond W25Q64BV",
                           "8 MiB (0x800000)", "2,048 x 4 KiB", "1,833,333,333 Hz", " µs", "\"TLV.1.04.0212\"",
                           "the Unload handler returned EFI_SUCCESS"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text;

  // The counterpart to the check above: with colour forced on, the same report does carry escape
  // sequences. Without this, a tool that had lost its colours altogether would pass.
  ToolResult coloured = RunTool({"--colour", "always", "boot"});
  EXPECT_NE(coloured.out.find("\033["), std::string::npos);
}

TEST(ToolBoot, EverySubcommandHasHelp) {
  // Taken by value because the elements of an initialiser list are const and the loop appends to
  // its own copy. The empty vector stands for the tool called without a subcommand.
  for (std::vector<std::string> command :
       {std::vector<std::string>{}, {"boot"}, {"call"}, {"s3"}, {"trace"}, {"bootscript"}, {"timeline"}, {"board"},
        {"board", "default"}, {"board", "check"}}) {
    // Appended before anything reads command[0], which for the empty command is then --help itself
    // and not an access past the end.
    command.push_back("--help");
    ToolResult run = RunTool(command);
    EXPECT_EQ(run.exit_code, 0) << command[0];
    EXPECT_NE(run.out.find("Usage"), std::string::npos) << command[0] << ":\n" << run.out;
  }
  // The three ways to get the command line wrong share exit code 2: an unknown subcommand, an
  // unknown option and no subcommand at all.
  EXPECT_EQ(RunTool({"reboot"}).exit_code, 2);
  EXPECT_EQ(RunTool({"boot", "--no-such-option"}).exit_code, 2);
  EXPECT_EQ(RunTool({}).exit_code, 2);
}

TEST(ToolTrace, FilterKeepsOnlyTheRangeAndRejectsNonsense) {
  ToolResult all = RunTool({"trace"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // The filter gives a start and a length: 0x200 bytes from 0xFED01000 reach up to 0xFED011FF.
  ToolResult spi = RunTool({"trace", "--filter", "0xFED01000+0x200"});
  ASSERT_EQ(spi.exit_code, 0) << spi.err;
  std::istringstream lines(spi.out);
  size_t accesses = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only lines that carry a time, the unit followed by two spaces, are accesses; headings and
    // other lines are passed over. If the trace's column layout changes, this marker has to
    // follow, or no line is checked.
    if (line.find("µs  ") == std::string::npos) continue;
    ++accesses;
    EXPECT_NE(line.find(" 0xFED01"), std::string::npos) << line;
    EXPECT_NE(line.find("spi "), std::string::npos) << line;
  }
  // Keeps the loop from passing on nothing: with no line recognised, its expectations would never
  // have run.
  EXPECT_GT(accesses, 10u);
  // The same accesses, by device name.
  ToolResult by_name = RunTool({"trace", "--filter", "spi"});
  // The whole output is compared, so lines that are not accesses must also come out the same
  // whichever way the filter was written.
  EXPECT_EQ(by_name.out, spi.out);
  // The PM timer's port, read as 32-bit I/O.
  ToolResult timer = RunTool({"trace", "--filter", "0x408"});
  EXPECT_NE(timer.out.find("read32   io 0x0408"), std::string::npos) << timer.out.substr(0, 400);

  // A range whose end, 0x5, lies below its start, 0x10. It has to be refused, with the text as
  // typed in the message, and not taken for a filter that matches nothing.
  ToolResult bad = RunTool({"trace", "--filter", "0x10-0x5"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("0x10-0x5"), std::string::npos);
}

TEST(ToolTimeline, IsTraceEventJsonWhoseSpansNest) {
  ScratchDir dir;
  std::string file = dir.File("boot.json");
  ToolResult run = RunTool({"timeline", "-o", file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(file);
  // With the last argument false the parser does not throw: bad JSON, or a file that could not be
  // opened, gives a discarded value, which the assertion that follows turns into a plain failure.
  json document = json::parse(in, nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  ASSERT_TRUE(document["traceEvents"].is_array());

  struct Span {
    std::string name;
    double start, end;
  };
  // Spans by thread id, kept in the order of the file. The nesting check below depends on that
  // order: an outer span has to come before the spans inside it.
  std::map<int, std::vector<Span>> tracks;
  size_t instants = 0;
  std::vector<std::string> initialisers;
  for (const json &e : document["traceEvents"]) {
    ASSERT_TRUE(e.contains("ph") && e.contains("pid") && e.contains("name"));
    if (e["ph"] == "X") {
      // A complete event gives a start and a duration, so the end is their sum: ts 10 with dur 5
      // is kept as 10 to 15.
      tracks[e["tid"]].push_back({e["name"], e["ts"], e["ts"].get<double>() + e["dur"].get<double>()});
      if (e["cat"] == "initialiser") initialisers.push_back(e["name"]);
    } else if (e["ph"] == "i") {
      // The comparison adds 1 when it holds and 0 when it does not, so instants of other
      // categories are left out of the count.
      instants += e["cat"] == "access";
    }
  }
  EXPECT_EQ(initialisers.size(), 10u);
  EXPECT_GT(instants, 1000u);
  // On the driver's track every span lies inside the span open around it, or after it.
  std::vector<Span> &driver = tracks[1];
  ASSERT_FALSE(driver.empty());
  EXPECT_EQ(driver.front().name, "ImageEntryPoint");
  // The spans still running at the current start, outermost first. With A from 0 to 100 and B from
  // 10 to 30, a span C from 30 to 50 first closes B, since an end equal to the start counts as
  // over, and is then measured against A. Were C to start at 20, B would still be open and C's end
  // at 50 would fail against 30.
  std::vector<Span> open;
  size_t nested = 0;
  for (const Span &s : driver) {
    while (!open.empty() && open.back().end <= s.start) open.pop_back();
    // With nothing open the span is at the top level and has no parent to fit into, so it is not
    // counted as nested.
    if (!open.empty()) {
      EXPECT_LE(s.end, open.back().end) << s.name << " overlaps " << open.back().name;
      ++nested;
    }
    open.push_back(s);
  }
  EXPECT_GT(nested, 10u);  // initialisers in the entry, SPI cycles in InitializeFlashDevice
  // Nothing of the entry ends after ImageEntryPoint returned.
  for (size_t i = 1; i < driver.size(); ++i) EXPECT_LE(driver[i].end, driver.front().end + 1e-9) << driver[i].name;
}

TEST(ToolBoard, DefaultBoardFileBootsExactlyAsTheBuiltInBoard) {
  ScratchDir dir;
  ToolResult printed = RunTool({"board", "default"});
  ASSERT_EQ(printed.exit_code, 0);
  std::string file = dir.Write("default.toml", printed.out);
  EXPECT_EQ(RunTool({"board", "check", file}).exit_code, 0);

  // Every access of the boot, at the same virtual time, with the same values.
  ToolResult builtin = RunTool({"trace"});
  ToolResult from_file = RunTool({"trace", "--board", file});
  ASSERT_EQ(builtin.exit_code, 0);
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  // The text can be compared as it stands because the times in it are virtual: they come from the
  // simulated clock and do not vary with the machine that runs the test.
  EXPECT_EQ(builtin.out, from_file.out);
  // The same board once more, this time through a shell pipe with `-` as the file name, which
  // makes the tool read the board from standard input. The tool's path is quoted because the shell
  // would split it at a space.
  std::string tool = Quote(TOLVANE_TOOL_PATH);
  FILE *pipe = popen((tool + " board default | " + tool + " trace --board -").c_str(), "r");
  std::string piped;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) piped.append(buffer, n);
  // Closed only after fread has reached the end; closing earlier could end the tool on a broken
  // pipe. A shell pipeline returns the status of its last command, so this is the exit code of
  // `trace`.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(piped, builtin.out);

  // The S3 cycle too: the board file carries the services called before lock.
  json a = RunTool({"s3", "--json"}).Json(), b = RunTool({"s3", "--board", file, "--json"}).Json();
  EXPECT_EQ(a["registers"].size(), b["registers"].size());
  // Registers are paired by position, so both runs must list them in the same order. Should b hold
  // fewer, the non-const operator[] fills the gap with nulls and the comparisons fail without
  // reading past the array.
  for (size_t i = 0; i < a["registers"].size(); ++i) {
    EXPECT_EQ(a["registers"][i]["address"], b["registers"][i]["address"]);
    EXPECT_EQ(a["registers"][i]["after_resume"], b["registers"][i]["after_resume"]);
  }
}

TEST(ToolBoard, MalformedBoardFileNamesTheKeyAndLine) {
  std::string good = RunTool({"board", "default"}).out;
  // Works on a fresh copy of the good text and changes the first match only, so the cases do not
  // build on one another and each file is wrong in one place.
  auto replace = [&](const std::string &from, const std::string &to) {
    std::string text = good;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // Lines count from 1: the number of newlines before the needle, plus one. A needle on the first
  // line has none before it and gives 1. Only the first match is looked at, so the needle must not
  // occur earlier in the file.
  auto line_of = [](const std::string &text, const std::string &needle) {
    size_t at = text.find(needle);
    return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  };
  struct Case {
    const char *what;
    std::string text;
    std::string key;       // named in the message
    std::string located;   // the text on the line the message gives
  };
  // A vendor ID has 16 bits and 0x1168C needs 17; a PCI bus ends at device 31, so 1:40.0 does not
  // exist. The duplicate address is looked up together with the name line after it, because the
  // error belongs to the second function at 0:19.0 and the address alone would find the first.
  std::vector<Case> cases = {
      {"unknown key", replace("spin_ns = 10", "spin_ns = 10\nspin_nsec = 10"), "timing.spin_nsec", "spin_nsec"},
      {"wrong type", replace("tsc_hz = 1833333333", "tsc_hz = \"fast\""), "timing.tsc_hz", "tsc_hz"},
      {"out of range", replace("vendor = 0x168C", "vendor = 0x1168C"), "pci[3].vendor", "vendor = 0x1168C"},
      {"unknown part", replace("part = \"W25Q64BV\"", "part = \"W25Q64XX\""), "flash.spi.part", "W25Q64XX"},
      {"bad address", replace("address = \"1:0.0\"", "address = \"1:40.0\""), "pci[2].address", "1:40.0"},
      {"placed twice", replace("address = \"1:0.0\"", "address = \"0:19.0\""), "pci[2].address", "address = \"0:19.0\"\nname = \"Ethernet\""},
      {"bad arrival", replace("pcd = \"at-load\"", "pcd = \"soon\""), "protocols.pcd", "soon"},
      {"overlapping window", replace("spi_base = 0xFED01002", "spi_base = 0xE0001002"), "lpc.spi_base", "0xE0001002"},
      {"bad service", replace("before_lock = [\"program", "before_lock = [\"reset-everything\", \"program"),
       "s3.before_lock", "before_lock"},
      {"syntax", replace("[timing]", "[timing"), "", "[timing"},
  };
  ScratchDir dir;
  for (const Case &c : cases) {
    std::string file = dir.Write("bad.toml", c.text);
    ToolResult check = RunTool({"board", "check", file});
    EXPECT_EQ(check.exit_code, 2) << c.what;
    std::string where = file + ":" + std::to_string(line_of(c.text, c.located)) + ":";
    EXPECT_NE(check.out.find(where), std::string::npos) << c.what << ": expected " << where << " in\n" << check.out;
    // The syntax case has no key: a file that does not parse has no keys to name, only a position.
    if (!c.key.empty()) {
      EXPECT_NE(check.out.find(" " + c.key + ": "), std::string::npos) << c.what << "\n" << check.out;
    }

    // Booting on it refuses the same way, without a crash.
    ToolResult boot = RunTool({"boot", "--board", file});
    EXPECT_EQ(boot.exit_code, 2) << c.what;
    // `board check` prints its findings on standard output, while `boot` reports the same position
    // on standard error.
    EXPECT_NE(boot.err.find(where), std::string::npos) << c.what << "\n" << boot.err;
  }
  ToolResult missing = RunTool({"boot", "--board", dir.File("absent.toml")});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("absent.toml: the board file cannot be read: No such file"), std::string::npos)
      << missing.err;
}

// Without a PM timer the TSC calibration polls a port nothing decodes, for ever: the simulator
// stops the driver, and the tool reports that as a failure of the board.
// Without a timer the calibration gives up and the boot goes on; the reads of the port nothing
// decodes are the faults shown, and they make the run a failure.
TEST(ToolBoot, BoardWithoutATimerBootsWithoutTheTscEntry) {
  std::string board = RunTool({"board", "default"}).out;
  // 15 is the length of `pm_timer = true`; it has to change along with the text searched for.
  board.replace(board.find("pm_timer = true"), 15, "pm_timer = false");
  ScratchDir dir;
  std::string file = dir.Write("no-timer.toml", board);
  ToolResult run = RunTool({"boot", "--board", file});
  // The boot itself goes through, but the guest errors left by the port reads turn the exit code
  // to 1, and the JSON report's ok to false.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("InitializeTscFrequency   EFI_DEVICE_ERROR"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no TSC frequency entry in the configuration table"), std::string::npos);
  // The calibration's reads of the port are one line with their count, not one line each.
  size_t fault = run.out.find("in32 from port 0x408: nothing decodes it (");
  ASSERT_NE(fault, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("times in a row", fault), std::string::npos);
  // Searching on from one character past the first hit must find nothing. The calibration gives up
  // only after 65,536 reads of one count, so a line for each of them would bury the rest of the
  // report.
  EXPECT_EQ(run.out.find("in32 from port 0x408", fault + 1), std::string::npos);
  EXPECT_EQ(run.err.find("stuck"), std::string::npos) << run.err;
  ToolResult json_run = RunTool({"boot", "--json", "--board", file});
  EXPECT_EQ(json_run.exit_code, 1);
  EXPECT_FALSE(json_run.Json()["ok"].get<bool>());
}

TEST(ToolBoard, FlashImageFileIsMappedBelowFourGiBAndItsVersionTableRead) {
  // A 4 MiB dump: it spans 0xFFC00000 to 0xFFFFFFFF, so the version data table at 0xFFC42000 lies
  // 0x42000 into it.
  std::string dump(4u << 20, '\xFF');
  // Overwrites exactly as many bytes as it writes, the text and its NUL, so the dump keeps its 4
  // MiB and later offsets do not shift.
  auto place = [&](size_t offset, const std::string &text) { dump.replace(offset, text.size() + 1, text + '\0'); };
  place(0x42000, "$VDT");
  // The fields leave room for one another: 14 characters and a NUL from offset 14 end at 29,
  // before 39, and the same length from 39 ends at 54, before 65.
  place(0x42000 + 14, "DUMP.2.00.0001");
  place(0x42000 + 39, "Bring-up Board");
  place(0x42000 + 65, "6.000");
  ScratchDir dir;
  dir.Write("firmware.bin", dump);
  std::string board = RunTool({"board", "default"}).out;
  // Cuts the board file's own version table, from its heading comment up to the next [[pci]]
  // entry, so that the strings expected below can come only from the dump.
  size_t table = board.find("\n# The version data table");
  size_t next = board.find("\n[[pci]]", table);
  board.erase(table, next - table);
  // The image name has no directory: it is looked for beside the board file, which is why both are
  // written to the same scratch directory.
  board.replace(board.find("[flash]\n"), 8, "[flash]\nimage = \"firmware.bin\"\n");
  std::string file = dir.Write("dump.toml", board);

  ToolResult run = RunTool({"boot", "--json", "--board", file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::map<int, std::string> texts;
  json report = run.Json();
  for (const json &identity : report["sections"]["hii_strings"]["identity"])
    texts[identity["id"]] = identity["texts"][0]["text"];
  // String 11 shows the field at offset 14 of the table, 12 the one at 39 and 13 the one at 65.
  EXPECT_EQ(texts[11], "DUMP.2.00.0001");
  EXPECT_EQ(texts[12], "Bring-up Board");
  EXPECT_EQ(texts[13], "6.000");

  // Without the dump nothing lies at the table's address, and board check says so.
  EXPECT_EQ(RunTool({"board", "check", file}).out.find("note:"), std::string::npos);
  std::string bare = board;
  const std::string image_line = "image = \"firmware.bin\"\n";
  bare.erase(bare.find(image_line), image_line.size());
  ToolResult noted = RunTool({"board", "check", dir.Write("bare.toml", bare)});
  // An address with nothing behind it is only worth a note, and the check still succeeds. An image
  // file that cannot be read, as in the last case, is an error with exit code 2.
  EXPECT_EQ(noted.exit_code, 0);
  EXPECT_NE(noted.out.find("note: version_table: nothing at 0xFFC42000"), std::string::npos) << noted.out;

  board.replace(board.find("firmware.bin"), 12, "missing.bin");
  ToolResult missing = RunTool({"board", "check", dir.Write("missing.toml", board)});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.out.find("flash.image: " + dir.File("missing.bin") + " cannot be read"), std::string::npos)
      << missing.out;
}

TEST(ToolBoard, ShippedBoardsBootAndShowWhatSetsThemApart) {
  struct Case {
    const char *file;
    // Returns void, as the ASSERT macros require of the function they stand in. A failed ASSERT
    // leaves only that board's check, and the loop goes on to the next board.
    std::function<void(const json &)> check;
  };
  std::vector<Case> cases = {
      {"boards/ide-sata.toml",
       [](const json &s) {
         ASSERT_EQ(s["board"]["sata"].size(), 2u);
         EXPECT_EQ(s["board"]["sata"][0]["mode"], "IDE");
         EXPECT_EQ(s["board"]["sata"][1]["address"], "0:19.1");
         EXPECT_EQ(s["board"]["sata_port_map"].size(), 5u);
         EXPECT_EQ(s["board"]["sata_port_map"][2]["function"], "0:19.1");
       }},
      {"boards/lpc-flash.toml",
       [](const json &s) {
         EXPECT_TRUE(s["flash"]["identified"].get<bool>());
         EXPECT_EQ(s["flash"]["kind"], "LPC");
         EXPECT_EQ(s["flash"]["device"], "49LF008A");
         EXPECT_EQ(s["flash"]["record"], 23);
         EXPECT_NE(s["board"]["image"].get<std::string>().find("flash-no-generic"), std::string::npos);
       }},
      {"boards/no-descriptor.toml",
       [](const json &s) {
         EXPECT_EQ(s["flash"]["record"], 22);
         EXPECT_EQ(s["flash"]["id"], "0x12345678");
         EXPECT_TRUE(s["flash"]["size_bytes"].is_null());
         EXPECT_FALSE(s["flash"]["board_parts"][0]["descriptor_valid"].get<bool>());
       }},
      {"boards/late-pointer-registration.toml",
       [](const json &s) {
         EXPECT_EQ(s["board"]["protocols"]["pointer_registration"], "after-entry");
         ASSERT_EQ(s["entry"]["late_protocols"].size(), 1u);
         // Only the protocol's own pointer: the flash pointers had nothing to register with.
         ASSERT_EQ(s["pointer_registrations"]["calls"].size(), 1u);
         EXPECT_EQ(s["pointer_registrations"]["calls"][0]["symbol"], "PointerRegistration");
         EXPECT_FALSE(s["flash"]["current_pointer_registered"].get<bool>());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ToolResult run = RunTool({"boot", "--json", "--board", SourcePath(c.file)});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out.substr(0, 2000);
    json report = run.Json();
    EXPECT_TRUE(report["guest_errors"].empty()) << report["guest_errors"].dump(1);
    c.check(report["sections"]);
  }
}

// A driver loaded after DXE SMM ready-to-lock, with SMM locked, as from the shell: the boot shows
// the table closed and locked at load, and the S3 cycle says what is lost.
TEST(ToolBoard, LoadedAfterReadyToLockTheTableIsLockedAtLoadAndS3SaysWhatIsLost) {
  const std::string board = SourcePath("boards/failing/shell-loaded.toml");
  ToolResult boot = RunTool({"--colour", "never", "boot", "--board", board});
  // Loading late is no failure of the boot, so it exits with 0. Only the S3 run, where the
  // registers are found not restored, ends with 1.
  EXPECT_EQ(boot.exit_code, 0) << boot.err;
  EXPECT_NE(boot.out.find("closed and locked at load: DXE SMM ready-to-lock was already installed"), std::string::npos)
      << boot.out;
  json report = RunTool({"boot", "--json", "--board", board}).Json();
  EXPECT_TRUE(report["sections"]["boot_script"]["locked"].get<bool>());
  EXPECT_EQ(report["sections"]["boot_script"]["table_address"], "0x00000000");
  EXPECT_EQ(report["sections"]["board"]["protocols"]["dxe_smm_ready_to_lock"], "at-load");

  ToolResult s3 = RunTool({"--colour", "never", "s3", "--board", board});
  EXPECT_EQ(s3.exit_code, 1);
  EXPECT_NE(s3.out.find("the table was closed and locked when the driver loaded"), std::string::npos) << s3.out;
  EXPECT_NE(s3.out.find("requests refused by the communication layer"), std::string::npos);
  EXPECT_NE(s3.out.find("no script address lock box"), std::string::npos);
  json cycle = RunTool({"s3", "--json", "--board", board}).Json();
  EXPECT_TRUE(cycle["locked_at_load"].get<bool>());
  EXPECT_TRUE(cycle["lock_boxes"].empty());
  // 0xE00E802C is offset 0x2C, the subsystem IDs, of function 0:29.0: device 29 shifted left by 15
  // is 0xE8000. The loop looks for that one register with the verdict that it was not restored;
  // where it stands in the list does not matter.
  bool ids_lost = false;
  for (const json &r : cycle["registers"])
    ids_lost = ids_lost || (r["address"] == "0xE00E802C" && r["verdict"] == "not restored");
  EXPECT_TRUE(ids_lost) << cycle["registers"].dump(1);
  EXPECT_FALSE(cycle["ok"].get<bool>());
}


// The flash report shows the ID the boot read, not the one a record expects: where no part
// matched, the record the search ended on is named as such, with what its read returned.
TEST(ToolBoot, FlashReportShowsTheIdThisBootRead) {
  ScratchDir dir;
  // A board whose flash part matches no record of the image it names, so the search runs to the
  // last one, record 29. That record expects 20 08 while the read gave FF FF, which lets the test
  // tell the ID read from the ID expected.
  std::string unmatched = dir.Write("spi-unmatched.toml",
                                    "name = \"spi-unmatched\"\nimage = \"flash-no-generic\"\n[timing]\ntsc_hz = 1000000000\n"
                                    "[lpc]\nspi_base = 0xFED01002\n[flash.spi]\npart = \"N25Q128A\"\n"
                                    "[version_table]\nfirmware_version = \"1\"\nproduct = \"p\"\ncode_base_version = \"1\"\n");
  struct Case {
    std::string board;
    bool identified;
    std::string id_read;
    std::vector<std::string> text, not_text;
  };
  // not_text holds what must stay out of the section: talk of an expected ID where the part was
  // identified, and, where it was not, the expected ID passed off as read, or a size and block
  // count for an unknown part.
  std::vector<Case> cases = {
      {"", true, "EF 40 17", {"identified by  ID EF 40 17 read with opcode 0x9F"}, {"expects"}},
      {TOLVANE_SOURCE_DIR "/boards/lpc-flash.toml", true, "BF 5A", {"ID BF 5A read at 0xFFBC0000"}, {"expects"}},
      {unmatched, false, "FF FF",
       {"part         none identified", "last record  ST 50FLW040A, record 29 of 29",
        "ID FF FF read at 0xFFFF0000; the record expects 20 08"},
       {"ID 20 08 read", "\n  size ", "\n  blocks "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.board.empty() ? "built-in board" : c.board);
    std::vector<std::string> on = c.board.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--board", c.board};
    std::vector<std::string> args = {"boot", "--json"};
    args.insert(args.end(), on.begin(), on.end());
    json flash = RunTool(args).Json()["sections"]["flash"];
    EXPECT_EQ(flash["identified"], c.identified) << flash.dump(1);
    EXPECT_EQ(flash["id_read"], c.id_read) << flash.dump(1);
    // Drops --json, the second argument, so the text report is made for the same board with the
    // remaining arguments unchanged.
    args.erase(args.begin() + 1);
    std::string text = RunTool(args).out;
    // Only the text between the two headings is searched. A size or blocks row in another section
    // would otherwise trip the checks for text that must be absent.
    std::string section = text.substr(text.find("Flash part:"), text.find("SPI controller:") - text.find("Flash part:"));
    for (const std::string &line : c.text) EXPECT_NE(section.find(line), std::string::npos) << line << "\n" << section;
    for (const std::string &line : c.not_text) EXPECT_EQ(section.find(line), std::string::npos) << line << "\n" << section;
  }
}

}  // namespace
}  // namespace tooltest

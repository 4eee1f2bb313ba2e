// tolvane-sim call, s3 and bootscript, run as the real binary.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "tests/tools/tool_runner.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Runs the service call, suspend and resume, and boot script commands as a user would, and checks
// exit codes, JSON fields and readable text. Each test walks a table of cases, mostly asking for
// JSON first and then running the command again for its text form. The expected exit codes
// separate success (0), a service, resume or script that failed (1), and arguments or a file the
// tool cannot use (2). Inputs that must be faulty are built in a scratch directory from a good
// board or a good table.
TEST(ToolCall, DecodesEachServicesResults) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const json &)> check;
  };
  std::vector<Case> cases = {
      {{"sata-port-reset", "1"},
       [](const json &c) {
         // Port 1's enable bit cleared, 400 µs, set again, 400 µs; the other bits as they were.
         std::vector<std::string> writes;
         // Reads and stalls in the trace are skipped, so only the order and the full values of the
         // writes are compared. In the low byte, port 1's bit 1 is clear in 0x01 and set again in
         // 0x03.
         for (const json &a : c["trace"])
           if (a["kind"] == "write") writes.push_back(a["address"].get<std::string>() + "=" + a["value"].get<std::string>());
         EXPECT_EQ(writes, (std::vector<std::string>{"0xE0098092=0x0301", "0xE0098092=0x0103"}));
         ASSERT_EQ(c["spans"].size(), 2u);
         EXPECT_EQ(c["spans"][0]["duration_ns"], 400000);
         // A lower bound only: the two stalls make 800000 ns, and the register accesses around
         // them may add to it.
         EXPECT_GE(c["duration_ns"].get<uint64_t>(), 800000u);
       }},
      {{"program-subsystem-id", "0", "29", "0", "0x8086", "0x0F34", "0x72708086"},
       [](const json &c) {
         EXPECT_EQ(c["results"]["subsystem_ids_now"], "0x72708086");
         // Only growth is checked, not a size: the call must also leave something in the script
         // that is replayed on resume.
         EXPECT_GT(c["boot_script_bytes_added"].get<int>(), 0);
       }},
      {{"pci-controller-policy", "0:19.0"}, [](const json &c) { EXPECT_EQ(c["results"]["policy"], "FALSE"); }},
      {{"pci-controller-policy", "1:0.0"}, [](const json &c) { EXPECT_EQ(c["results"]["policy"], "TRUE"); }},
      {{"pci-function-policy", "1:0.0"}, [](const json &c) { EXPECT_EQ(c["results"]["policy"], "TRUE"); }},
      {{"pci-function-policy", "2:0.0"}, [](const json &c) { EXPECT_EQ(c["results"]["policy"], "FALSE"); }},
      {{"irq-routing"},
       [](const json &c) {
         EXPECT_EQ(c["results"]["pir"]["signature"], "$PIR");
         EXPECT_EQ(c["results"]["slots"].size(), 7u);
         EXPECT_EQ(c["results"]["table4"]["count"], 5);
         EXPECT_EQ(c["results"]["slots"][1]["device"], 19);
       }},
      {{"flash-region-table"}, [](const json &c) { EXPECT_EQ(c["results"]["count"], 2); }},
      {{"flash-region-list"},
       [](const json &c) {
         ASSERT_EQ(c["results"]["regions"].size(), 2u);
         EXPECT_EQ(c["results"]["regions"][0]["base"], "0xFFD30000");
         EXPECT_EQ(c["results"]["regions"][1]["length"], "0x30000");
       }},
  };
  for (const Case &c : cases) {
    // The first argument joins the label because several cases share a service, such as the two
    // pci-controller-policy ones.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> args = {"call", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult run = RunTool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out.substr(0, 1000);
    // Copied by value on purpose: Json() returns a temporary, and a reference to its member would
    // dangle after this statement.
    json call = run.Json()["call"];
    EXPECT_EQ(call["status"], "EFI_SUCCESS");
    c.check(call);
  }

  // For people: the status, the decoded result and the trace of the call with its stalls.
  ToolResult text = RunTool({"call", "sata-port-reset", "0"});
  // For port 0 the cleared bit is bit 0, so the low byte is 0x02 here where the port 1 case has
  // 0x01.
  for (const char *line : {"slot 1 SataPortReset(0) returned EFI_SUCCESS", "0xE0098092  0x0302", "Stall 400 us",
                           "+400.300 µs"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

// The usage cases cover an unknown name, a wrong argument count, text that is no number, and
// values out of range: 0x18086 needs 17 bits, and device 32 is one past the highest PCI device,
// 31.
TEST(ToolCall, BadUsageExitsWithTwoAndAFailedServiceWithOne) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char *message;
  };
  std::vector<Case> cases = {
      {{"call", "reset-everything"}, 2, "unknown service \"reset-everything\""},
      {{"call", "sata-port-reset"}, 2, "sata-port-reset takes 1 argument, 0 given"},
      {{"call", "sata-port-reset", "two"}, 2, "PORT \"two\" is not a number"},
      {{"call", "program-subsystem-id", "0", "29", "0", "0x18086", "0x0F34", "1"}, 2, "VENDOR-ID \"0x18086\""},
      {{"call", "pci-controller-policy", "0:32.0"}, 2, "is not BUS:DEVICE.FUNCTION"},
      {{"call"}, 2, "service is required"},
  };
  for (const Case &c : cases) {
    ToolResult run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.message;
    // Both streams are searched together, so the test does not fix which one carries the message.
    EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.err << run.out;
  }
  // The driver refuses a SATA mode it does not know: a failure of the service, not of the usage.
  ScratchDir dir;
  std::string board = RunTool({"board", "default"}).out;
  // 13 is the length of the text being replaced. If the default board stops spelling the mode this
  // way, find returns npos and replace throws, so the test fails rather than running an unaltered
  // board.
  board.replace(board.find("mode = \"ahci\""), 13, "mode = 0x05");
  std::string file = dir.Write("raid5.toml", board);
  ToolResult refused = RunTool({"call", "--json", "--board", file, "sata-port-reset", "0"});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  // A refused service still prints its JSON report, so the status can be read although the exit
  // code is 1.
  EXPECT_EQ(refused.Json()["call"]["status"], "EFI_DEVICE_ERROR");
}

TEST(ToolS3, VerdictsPerRegisterForEachTamper) {
  struct Case {
    const char *tamper;
    int exit_code;
    // Of the two registers the script writes: the unlock register it leaves at 0, and the IDs.
    const char *lock_verdict;
    const char *ids_verdict;
    bool replay_refused;
  };
  const Case cases[] = {
      {"none", 0, "kept", "restored", false},
      {"table", 0, "kept", "restored", false},  // the locked copy is written back over the altered table
      {"lockbox", 1, "not restored", "restored", false},  // the altered last byte is replayed
      {"address", 1, "kept", "not restored", true},
      {"malformed", 1, "kept", "not restored", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tamper);
    ToolResult run = RunTool({"s3", "--json", "--tamper", c.tamper});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    json s3 = run.Json();
    EXPECT_EQ(s3["services"][0]["status"], "EFI_SUCCESS");
    EXPECT_TRUE(s3["locked"].get<bool>());
    // Header, three writes before lock, three of the SMM instance after it, terminate.
    ASSERT_EQ(s3["boot_script"].size(), 8u);
    EXPECT_EQ(s3["smm_instance"]["entry_status"], "EFI_SUCCESS");
    ASSERT_EQ(s3["after_lock"].size(), 1u);
    EXPECT_EQ(s3["after_lock"][0]["status"], "EFI_SUCCESS");
    EXPECT_TRUE(s3["smm_callouts"].empty());
    EXPECT_EQ(s3["lock_boxes"].size(), 3u);
    std::map<std::string, json> registers;
    for (const json &r : s3["registers"]) registers[r["address"]] = r;
    ASSERT_EQ(registers.size(), 2u);
    const json &ids = registers["0xE00E802C"];
    EXPECT_EQ(ids["before_suspend"], "0x72718086");
    EXPECT_EQ(ids["after_suspend"], "0x00000000");
    EXPECT_EQ(ids["verdict"], c.ids_verdict);
    EXPECT_EQ(registers["0xE00E8080"]["verdict"], c.lock_verdict);
    EXPECT_EQ(!s3["resume"]["fault"].is_null(), c.replay_refused) << s3["resume"].dump();
    EXPECT_EQ(s3["resume"]["writes"].size(), s3["resume"]["writes_replayed"].get<size_t>());
    if (std::string(c.tamper) == "none") {
      std::vector<std::string> order;
      for (const json &w : s3["resume"]["writes"]) order.push_back(w["address"].get<std::string>() + "/" +
                                                                   std::to_string(w["width"].get<int>()));
      EXPECT_EQ(order, (std::vector<std::string>{"0xE00E8080/2", "0xE00E802C/4", "0xE00E8080/2", "0xE00E8080/2",
                                                  "0xE00E802C/4", "0xE00E8080/2"}));
      EXPECT_EQ(s3["resume"]["writes"][1]["value"], "0x72708086");
      EXPECT_EQ(s3["resume"]["writes"][4]["value"], "0x72718086") << "the SMM instance's record after lock";
    }
    EXPECT_EQ(s3["ok"].get<bool>(), c.exit_code == 0);
  }
  ToolResult malformed = RunTool({"s3", "--tamper", "malformed"});
  EXPECT_NE(malformed.out.find("replay refused at offset 0x000D"), std::string::npos) << malformed.out;
  EXPECT_NE(malformed.out.find("S3 FAILED"), std::string::npos);
  ToolResult unknown = RunTool({"s3", "--tamper", "gamma-rays"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("lockbox"), std::string::npos);
}

TEST(ToolBootScript, DecodesADumpRecordByRecord) {
  ScratchDir dir;
  // Two writes to one address with different values, so that a swapped or dropped record shows up
  // in the replay.
  std::string file = dir.Write("script.bin", ScriptTable({{0xE00E8080, 0x0001}, {0xE00E8080, 0x0000}}));
  ToolResult run = RunTool({"bootscript", "--json", file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json script = run.Json();
  EXPECT_TRUE(script["ok"].get<bool>());
  // Header, two 21-byte writes and the terminate record: 13 + 42 + 3 = 58.
  EXPECT_EQ(script["table_length"], 13 + 2 * 21 + 3);
  ASSERT_EQ(script["records"].size(), 4u);
  // Record 0 is the header, so the first write is record 1 and starts at offset 13; the second
  // starts at 13 + 21 = 34.
  const json &write = script["records"][1];
  EXPECT_EQ(write["offset"], 13);
  EXPECT_EQ(write["opcode"], "MEM_WRITE");
  EXPECT_EQ(write["width"], "UINT16");
  EXPECT_EQ(write["count"], 1);
  EXPECT_EQ(write["address"], "0xE00E8080");
  // Bytes in table order, low byte first, whereas the replay shows the same data as the number
  // 0x0001.
  EXPECT_EQ(write["data"], "01 00");
  EXPECT_EQ(script["records"][3]["opcode"], "TERMINATE");
  // The simulator's replay of the dump: each write, in table order, with its record's value.
  json replay = script["replay"];
  ASSERT_EQ(replay.size(), 2u) << replay.dump();
  EXPECT_EQ(replay[0], json({{"record_offset", 13}, {"address", "0xE00E8080"}, {"width", 2}, {"value", "0x0001"}}));
  EXPECT_EQ(replay[1], json({{"record_offset", 34}, {"address", "0xE00E8080"}, {"width", 2}, {"value", "0x0000"}}));

  ToolResult text = RunTool({"bootscript", file});
  // Cuts out the one line that starts at the first write's offset, so all the fields must stand on
  // that line and not merely somewhere in the output.
  std::string line = text.out.substr(text.out.find("0x000D"));
  line = line.substr(0, line.find('\n'));
  for (const char *field : {"21 B", "MEM_WRITE", "UINT16", "0xE00E8080", "01 00"})
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  EXPECT_NE(text.out.find("well formed: 2 memory writes"), std::string::npos);
}

// The good table is 13 + 21 + 3 = 37 bytes. A length of 45 passes the end of the file; 34 stops
// just before the terminate record; 41 with four bytes of padding fits the file but not the record
// that closes it. For the table without writes, 16 - 16 leaves a length of 0.
TEST(ToolBootScript, MalformedDumpIsRefusedWithItsOffsetAndReason) {
  std::string good = ScriptTable({{0xE00E8080, 0x0001}});
  struct Case {
    const char *what;
    std::string bytes;
    // Where the fault is reported: 0 for the header as a whole, 5 for its length field, otherwise
    // the start of the record at fault, not the byte within it.
    uint64_t offset;
    const char *reason;
  };
  std::string short_record = good, bad_opcode = good, bad_width = good;
  // Offset 13 is the start of the write record; its length byte follows the 2-byte opcode, and the
  // width code comes next.
  short_record[13 + 2] = 22;   // one byte more than a 16-bit unit needs
  bad_opcode[13] = 0x07;       // an opcode the table does not use
  bad_width[13 + 3] = 0x0C;    // width code 12
  std::vector<Case> cases = {
      {"empty", "", 0, "too short for its header"},
      {"not a table", std::string(32, 'x'), 0, "not the table header record"},
      {"length past the end", ScriptTable({{0xE00E8080, 1}}, +8), 5, "runs past"},
      {"length short of the terminate record", ScriptTable({{0xE00E8080, 1}}, -3), 34, "no terminate record"},
      {"length past the terminate record", ScriptTable({{0xE00E8080, 1}}, +4) + std::string(4, '\0'), 5,
       "disagrees with the terminate record"},
      {"record runs past", short_record, 13, "disagrees with 1 units"},
      {"unknown opcode", bad_opcode, 13, "unknown opcode 0x0007"},
      {"bad width", bad_width, 13, "width code 12"},
      {"never closed", ScriptTable({}, -16), 5, "never closed"},
  };
  ScratchDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The same name serves every case, since opening the file for writing truncates the previous
    // contents.
    std::string file = dir.Write("bad.bin", c.bytes);
    ToolResult run = RunTool({"bootscript", "--json", file});
    EXPECT_EQ(run.exit_code, 1);
    json script = run.Json();
    // Must stop the test here, because the checks below look inside the fault.
    ASSERT_FALSE(script["fault"].is_null());
    EXPECT_EQ(script["fault"]["offset"], c.offset);
    // Only the write before a record's fault is replayed; a fault in the header refuses them all.
    EXPECT_EQ(script["replay"].size(), c.offset > 13 ? 1u : 0u) << script["replay"].dump();
    EXPECT_NE(script["fault"]["reason"].get<std::string>().find(c.reason), std::string::npos)
        << script["fault"]["reason"];
    ToolResult text = RunTool({"bootscript", file});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_NE(text.out.find("malformed at offset"), std::string::npos) << text.out;
  }
  ToolResult missing = RunTool({"bootscript", dir.File("absent.bin")});
  // A file that cannot be read counts as bad usage, unlike a readable but malformed one, which
  // gives 1.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find(dir.File("absent.bin") + " cannot be read: No such file"), std::string::npos)
      << missing.err;
}


// A device or function outside its field names no function: the call is refused and no register
// is shown as "now", where the bits would alias another function's (0:40.0 would read 0:8.0).
TEST(ToolCall, ARefusedFunctionOutsideItsFieldShowsNoRegister) {
  for (const std::vector<std::string> &bdf : std::vector<std::vector<std::string>>{{"0", "40", "0"}, {"0", "29", "9"}}) {
    SCOPED_TRACE(bdf[0] + ":" + bdf[1] + "." + bdf[2]);
    std::vector<std::string> args = {"call", "--json", "program-subsystem-id"};
    args.insert(args.end(), bdf.begin(), bdf.end());
    args.insert(args.end(), {"0x8086", "0x0F34", "0x72708086"});
    ToolResult run = RunTool(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    json call = run.Json()["call"];
    EXPECT_EQ(call["status"], "EFI_INVALID_PARAMETER");
    EXPECT_TRUE(call["results"]["subsystem_ids_now"].is_null()) << call["results"].dump();
    args.erase(args.begin() + 1);
    std::string text = RunTool(args).out;
    EXPECT_NE(text.find("subsystem IDs register now  none read: " + bdf[0] + ":" + bdf[1] + "." + bdf[2] +
                        " is no PCI device and function"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace tooltest

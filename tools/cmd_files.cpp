// tolvane-sim bootscript and board: the commands that read or write files rather than boot.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/protocols/boot_script.h"
#include "sim/boards/board_file.h"
#include "sim/input_file.h"
#include "sim/s3/boot_script_decoder.h"
#include "sim/s3/suspend_resume.h"
#include "sim/world.h"
#include "tools/boot_script_view.h"
#include "sim/escape.h"
#include "tools/commands.h"
#include "tools/services.h"

namespace tool {

namespace {

using nlohmann::json;

// A value as it appears inside a document printed with two-space indentation, `indent` deep.
std::string Nested(const json &value, const std::string &indent) {
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace), nested;
  for (char c : text) nested += c == '\n' ? "\n" + indent : std::string(1, c);
  return nested;
}

}  // namespace

constexpr size_t kReplayListed = 4096;

int CmdBootScript(const std::string &file, const Output &output) {
  std::string name = file == "-" ? "standard input" : file, error;
  // The header's total length bounds what is read, so a dump of any size is read only that far.
  std::optional<sim::InputFile> input = sim::InputFile::Open(file, UINT64_MAX, "", error, /*allow_stdin=*/true);
  if (!input) {
    std::cerr << "tolvane-sim bootscript: " << name << " " << error << "\n";
    return kExitUsage;
  }
  sim::BootScriptReader reader([&](uint8_t *buffer, uint64_t size) { return input->Read(buffer, size); },
                               input->size());
  std::optional<sim::BootScriptRecord> header = reader.Next();
  auto read_error = [&] {
    std::cerr << "tolvane-sim bootscript: " << name << " " << input->error() << "\n";
    return kExitUsage;
  };
  if (reader.read_failed()) return read_error();
  json file_size = input->size() ? json(*input->size()) : json(nullptr);
  size_t writes = 0;

  if (output.json) {
    // Written as the records are decoded, so the document never has to be held whole.
    std::cout << "{\n  \"file\": " << Nested(file, "  ") << ",\n  \"file_size\": " << file_size.dump()
              << ",\n  \"records\": [";
    bool first = true;
    // What the simulator's resume writes when it replays this table, on a machine with nothing
    // mapped: the writes themselves, in order, whatever would answer at their addresses. Only the
    // first writes are kept, so a hostile dump cannot make the list grow without bound.
    sim::World world;
    sim::ResumeResult replay;
    bool truncated = false;
    for (std::optional<sim::BootScriptRecord> record = std::move(header); record; record = reader.Next()) {
      std::cout << (first ? "\n    " : ",\n    ") << Nested(BootScriptRecordJson(*record), "    ");
      first = false;
      if (replay.writes.size() < kReplayListed)
        sim::ReplayRecord(world, replay, *record);
      else
        truncated = truncated || record->opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE;
    }
    if (reader.read_failed()) return read_error();
    const std::optional<sim::BootScriptFault> &fault = reader.fault();
    // As at resume: nothing at or after the fault is applied, and a fault in the header refuses all.
    if (fault) std::erase_if(replay.writes, [&](const sim::ReplayedWrite &w) { return w.record_offset >= fault->offset; });
    if (replay.writes.size() > kReplayListed) {
      replay.writes.resize(kReplayListed);
      truncated = true;
    }
    json tail = {{"table_length", reader.table_length()}, {"terminated", reader.terminated()},
                 {"fault", fault ? json{{"offset", fault->offset}, {"reason", fault->reason}} : json(nullptr)},
                 {"replay", ReplayedWritesJson(replay.writes)}, {"replay_truncated", truncated}, {"ok", !fault}};
    std::cout << (first ? "]" : "\n  ]");
    for (auto it = tail.begin(); it != tail.end(); ++it)
      std::cout << ",\n  " << json(it.key()).dump() << ": " << Nested(it.value(), "  ");
    std::cout << "\n}\n";
    return fault ? kExitFailure : kExitOk;
  }

  const Style &style = output.style;
  std::cout << name << ": " << (input->size() ? Grouped(*input->size()) + " bytes, " : "") << "header total length "
            << Grouped(reader.table_length()) << " bytes\n";
  BootScriptTable table(std::cout, style, "  ", std::max<uint64_t>(reader.table_length(), 1) - 1);
  for (std::optional<sim::BootScriptRecord> record = std::move(header); record; record = reader.Next()) {
    writes += record->opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE;
    table.Row(BootScriptRecordJson(*record));
  }
  if (reader.read_failed()) return read_error();
  if (const std::optional<sim::BootScriptFault> &fault = reader.fault()) {
    std::cout << style(Style::kBad, "malformed") << " at offset " << Hex(fault->offset, 4) << ": " << fault->reason
              << "\n";
    return kExitFailure;
  }
  std::cout << style(Style::kGood, "well formed") << ": " << writes << " memory writes, terminated\n";
  return kExitOk;
}

int CmdBoardDefault() {
  std::cout << sim::WriteBoardFile(sim::DefaultBoardConfig());
  return kExitOk;
}

int CmdBoardCheck(const std::string &file, const Output &output) {
  sim::BoardFileResult result = sim::LoadBoardFile(file);
  CheckBoardServices(result);
  if (output.json) {
    json problems = json::array();
    for (const sim::BoardFileProblem &p : result.problems)
      problems.push_back({{"line", p.line}, {"column", p.column}, {"key", p.key}, {"message", p.message}});
    json notes = result.config ? json(sim::BoardNotes(*result.config)) : json::array();
    PrintJson({{"file", file}, {"ok", result.ok()}, {"problems", problems}, {"notes", notes}});
    return result.ok() ? kExitOk : kExitUsage;
  }
  if (!result.ok()) {
    for (const sim::BoardFileProblem &p : result.problems) std::cout << p.ToString() << "\n";
    std::cout << output.style(Style::kBad, std::to_string(result.problems.size()) +
                                               (result.problems.size() == 1 ? " problem" : " problems"))
              << "\n";
    return kExitUsage;
  }
  const sim::BoardConfig &config = *result.config;
  std::cout << sim::EscapeText(file) << ": " << output.style(Style::kGood, "a valid board") << ", \""
            << sim::EscapeText(config.name) << "\"";
  if (!config.description.empty()) std::cout << ": " << sim::EscapeText(config.description);
  std::cout << "\n  " << config.pci.size() << " PCI functions besides the LPC bridge, " << config.pcd.size()
            << " PCD entries, " << (config.flash.spi_part ? "SPI part " + config.flash.spi_part->name : "no SPI part")
            << ", " << config.flash.window_parts.size() << " LPC/FWH parts, TSC " << Hz(config.timing.tsc_hz) << "\n";
  for (const std::string &note : sim::BoardNotes(config))
    std::cout << "  " << output.style(Style::kWarn, "note") << ": " << note << "\n";
  return kExitOk;
}

}  // namespace tool

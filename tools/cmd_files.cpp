// tolvane-sim bootscript and board: the commands that read or write files rather than boot.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>

#include "platform/protocols/boot_script.h"
#include "sim/boards/board_file.h"
#include "sim/s3/boot_script_decoder.h"
#include "tools/boot_script_view.h"
#include "tools/commands.h"
#include "tools/services.h"

namespace tool {

namespace {

using nlohmann::json;

}  // namespace

int CmdBootScript(const std::string &file, const Output &output) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "tolvane-sim bootscript: cannot read " << file << "\n";
    return kExitUsage;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  sim::DecodedBootScript script = sim::DecodeBootScript(bytes.data(), bytes.size());
  const std::optional<sim::BootScriptFault> &fault = script.fault;

  if (output.json) {
    json document = {{"file", file}, {"file_size", bytes.size()}, {"table_length", script.table_length},
                     {"terminated", script.terminated}, {"records", BootScriptJson(script)}, {"ok", !fault}};
    document["fault"] = fault ? json{{"offset", fault->offset}, {"reason", fault->reason}} : json(nullptr);
    PrintJson(document);
    return fault ? kExitFailure : kExitOk;
  }

  const Style &style = output.style;
  std::cout << file << ": " << Grouped(bytes.size()) << " bytes, header total length "
            << Grouped(script.table_length) << " bytes\n";
  json records = BootScriptJson(script);
  RenderBootScript(std::cout, records, style, "  ");
  size_t writes = std::count_if(records.begin(), records.end(), [](const json &r) { return r.contains("address"); });
  if (fault) {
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
  std::cout << file << ": " << output.style(Style::kGood, "a valid board") << ", \"" << config.name << "\"";
  if (!config.description.empty()) std::cout << ": " << config.description;
  std::cout << "\n  " << config.pci.size() << " PCI functions besides the LPC bridge, " << config.pcd.size()
            << " PCD entries, " << (config.flash.spi_part ? "SPI part " + config.flash.spi_part->name : "no SPI part")
            << ", " << config.flash.window_parts.size() << " LPC/FWH parts, TSC " << Hz(config.timing.tsc_hz) << "\n";
  for (const std::string &note : sim::BoardNotes(config))
    std::cout << "  " << output.style(Style::kWarn, "note") << ": " << note << "\n";
  return kExitOk;
}

}  // namespace tool

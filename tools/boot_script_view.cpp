#include "tools/boot_script_view.h"

#include "platform/protocols/boot_script.h"

namespace tool {

using nlohmann::json;

json BootScriptJson(const sim::DecodedBootScript &script) {
  json records = json::array();
  for (const sim::BootScriptRecord &r : script.records) {
    json record = {{"offset", r.offset}, {"length", r.length}, {"opcode", sim::BootScriptOpcodeName(r.opcode)}};
    if (r.opcode == BOOT_SCRIPT_OPCODE_TABLE_HEADER) record["table_length"] = r.table_length;
    if (r.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE) {
      record["width"] = sim::BootScriptWidthName(r.width);
      record["count"] = r.count;
      record["address"] = Hex(r.address, 8);
      record["data"] = HexBytes(r.data.data(), r.data.size());
    }
    records.push_back(record);
  }
  return records;
}

void RenderBootScript(std::ostream &out, const json &records, const Style &style, const std::string &indent) {
  TextTable table(indent);
  table.AlignRight(1);
  table.Row({style(Style::kDim, "offset"), style(Style::kDim, "length"), style(Style::kDim, "opcode"),
             style(Style::kDim, "width"), style(Style::kDim, "count"), style(Style::kDim, "address"),
             style(Style::kDim, "data")});
  for (const json &r : records) {
    std::vector<std::string> row = {Hex(r["offset"].get<uint64_t>(), 4), std::to_string(r["length"].get<unsigned>()) + " B",
                                    r["opcode"]};
    if (r.contains("address"))
      row.insert(row.end(), {r["width"], std::to_string(r["count"].get<unsigned>()), r["address"], r["data"]});
    else if (r.contains("table_length"))
      row.insert(row.end(), {"", "", "", "total length " + std::to_string(r["table_length"].get<unsigned>()) + " B"});
    table.Row(row);
  }
  table.Print(out);
}

}  // namespace tool

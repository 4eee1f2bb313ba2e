#include "tools/boot_script_view.h"

#include <algorithm>

#include "platform/protocols/boot_script.h"

namespace tool {

using nlohmann::json;

namespace {

// The widest cell each column can hold: a record is at most 255 bytes ("255 B"), so its count has
// at most three digits; "TABLE_HEADER" and "FIFO UINT16" are the longest names; an address wider
// than 32 bits widens its own row only.
constexpr size_t kLengthWidth = 6, kOpcodeWidth = 12, kWidthWidth = 11, kCountWidth = 5, kAddressWidth = 10;

// Measures with VisibleWidth instead of size(), since header cells pass through the style first.
// Text that is already wide enough is returned whole, never cut.
std::string Pad(const std::string &text, size_t width, bool right) {
  size_t visible = VisibleWidth(text);
  if (visible >= width) return text;
  return right ? std::string(width - visible, ' ') + text : text + std::string(width - visible, ' ');
}

}  // namespace

json BootScriptRecordJson(const sim::BootScriptRecord &r) {
  json record = {{"offset", r.offset}, {"length", r.length}, {"opcode", sim::BootScriptOpcodeName(r.opcode)},
                 {"table_length", nullptr}, {"width", nullptr}, {"count", nullptr}, {"address", nullptr},
                 {"data", nullptr}};
  if (r.opcode == BOOT_SCRIPT_OPCODE_TABLE_HEADER) record["table_length"] = r.table_length;
  if (r.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE) {
    record["width"] = sim::BootScriptWidthName(r.width);
    record["count"] = r.count;
    record["address"] = Hex(r.address, 8);
    record["data"] = HexBytes(r.data.data(), r.data.size());
  }
  return record;
}

json ReplayedWritesJson(const std::vector<sim::ReplayedWrite> &writes) {
  json out = json::array();
  for (const sim::ReplayedWrite &w : writes)
    out.push_back({{"record_offset", w.record_offset}, {"address", Hex(w.address, 8)}, {"width", w.width},
                   {"value", Hex(w.value, 2 * w.width)}});
  return out;
}

json BootScriptJson(const sim::DecodedBootScript &script) {
  json records = json::array();
  for (const sim::BootScriptRecord &r : script.records) records.push_back(BootScriptRecordJson(r));
  return records;
}

BootScriptTable::BootScriptTable(std::ostream &out, const Style &style, std::string indent, uint64_t last_offset)
    : out_(out), indent_(std::move(indent)), offset_width_(std::max<size_t>(6, Hex(last_offset, 4).size())) {
  Line({style(Style::kDim, "offset"), style(Style::kDim, "length"), style(Style::kDim, "opcode"),
        style(Style::kDim, "width"), style(Style::kDim, "count"), style(Style::kDim, "address"),
        style(Style::kDim, "data")});
}

void BootScriptTable::Row(const json &r) {
  std::vector<std::string> row = {Hex(r["offset"].get<uint64_t>(), 4), std::to_string(r["length"].get<unsigned>()) + " B",
                                  r["opcode"]};
  if (!r["address"].is_null())
    row.insert(row.end(), {r["width"], std::to_string(r["count"].get<unsigned>()), r["address"], r["data"]});
  else if (!r["table_length"].is_null())
    row.insert(row.end(), {"", "", "", "total length " + std::to_string(r["table_length"].get<unsigned>()) + " B"});
  Line(row);
}

void BootScriptTable::Line(const std::vector<std::string> &cells) {
  // Entry 0 is a placeholder, as the offset width is known only at run time. The data column,
  // index 6, lies past the end and gets width 0.
  static const size_t kWidths[] = {0, kLengthWidth, kOpcodeWidth, kWidthWidth, kCountWidth, kAddressWidth};
  std::string line = indent_;
  for (size_t i = 0; i < cells.size(); ++i) {
    bool last = i + 1 == cells.size();
    size_t width = i == 0 ? offset_width_ : i < std::size(kWidths) ? kWidths[i] : 0;
    // Only the length column is right-aligned, so "12 B" gets two spaces before it. The two-space
    // gap belongs to the padded cells; the last cell gets neither.
    line += last ? cells[i] : Pad(cells[i], width, i == 1) + "  ";
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out_ << line << "\n";
}

void RenderBootScript(std::ostream &out, const json &records, const Style &style, const std::string &indent) {
  // Takes the last record's offset as the widest, which relies on the records being in ascending
  // order.
  uint64_t last_offset = records.empty() ? 0 : records.back()["offset"].get<uint64_t>();
  BootScriptTable table(out, style, indent, last_offset);
  for (const json &r : records) table.Row(r);
}

}  // namespace tool

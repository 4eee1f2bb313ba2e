// Boot script records as the tool shows them: one JSON object per record, and a table of them.
// The table's columns have widths fixed in advance, so a table of any length is written a row at a
// time as its records are decoded.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>

#include "sim/s3/boot_script_decoder.h"
#include "sim/s3/suspend_resume.h"
#include "tools/format.h"

namespace tool {

// offset, length, opcode; the header's total length; a write's width, count, address and data.
nlohmann::json BootScriptRecordJson(const sim::BootScriptRecord &record);
nlohmann::json BootScriptJson(const sim::DecodedBootScript &script);
// The writes a replay applied, in order: record offset, address, width in bytes, value.
nlohmann::json ReplayedWritesJson(const std::vector<sim::ReplayedWrite> &writes);

// Writes the column heads, then one row per record. `last_offset` is the largest offset a row can
// have (it sets the offset column's width).
class BootScriptTable {
 public:
  BootScriptTable(std::ostream &out, const Style &style, std::string indent, uint64_t last_offset);
  void Row(const nlohmann::json &record);

 private:
  void Line(const std::vector<std::string> &cells);

  std::ostream &out_;
  std::string indent_;
  size_t offset_width_;
};

void RenderBootScript(std::ostream &out, const nlohmann::json &records, const Style &style,
                      const std::string &indent = "    ");

}  // namespace tool

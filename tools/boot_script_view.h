// Boot script records as the tool shows them: one JSON object per record, and a table of them.
#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "sim/s3/boot_script_decoder.h"
#include "tools/format.h"

namespace tool {

// offset, length, opcode; the header's total length; a write's width, count, address and data.
nlohmann::json BootScriptJson(const sim::DecodedBootScript &script);
void RenderBootScript(std::ostream &out, const nlohmann::json &records, const Style &style,
                      const std::string &indent = "    ");

}  // namespace tool

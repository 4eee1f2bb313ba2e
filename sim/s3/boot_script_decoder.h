// Decodes an S3 boot script table record by record, as the platform's resume path reads it: the
// table header record first, then records up to the terminate record. A malformed table is refused
// at the offset of the fault, with the reason; the records read until then are kept. Used by the
// resume path and by tolvane-sim to show a table or a dump of one.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {

struct BootScriptRecord {
  uint64_t offset = 0;
  uint16_t opcode = 0;
  uint8_t length = 0;
  // Memory write records.
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  // The table header record.
  uint32_t table_length = 0;
};

struct BootScriptFault {
  uint64_t offset = 0;
  std::string reason;
};

struct DecodedBootScript {
  std::vector<BootScriptRecord> records;  // the header record first; the terminate record last when present
  std::optional<BootScriptFault> fault;
  uint32_t table_length = 0;  // from the header
  bool terminated = false;
};

struct BootScriptDecodeOptions {
  // A table that was never closed carries a total length of 0. The resume path refuses it; a
  // report may still show its records, reading up to the bytes given.
  bool require_closed = true;
};

DecodedBootScript DecodeBootScript(const uint8_t *table, uint64_t size, BootScriptDecodeOptions options = {});

// The unit size of a width code, 0 for a code the boot script does not define.
unsigned BootScriptUnitSize(uint32_t width);
std::string BootScriptWidthName(uint32_t width);  // "UINT16", "FIFO UINT32", "FILL UINT8"
std::string BootScriptOpcodeName(uint16_t opcode);

// One line per record: offset, opcode, width, count, address, data; then the fault, if any.
void PrintBootScript(std::ostream &out, const DecodedBootScript &script, const std::string &indent = "  ");

}  // namespace sim

// Decodes an S3 boot script table record by record, as the platform's resume path reads it: the
// table header record first, then records up to the terminate record. A malformed table is refused
// at the offset of the fault, with the reason; the records read until then are kept. Used by the
// resume path and by tolvane-sim to show a table or a dump of one.
#pragma once

#include <cstdint>
#include <functional>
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

// The same decoding as a stream: records come one at a time from a source of bytes read in order,
// so a table of any length is decoded holding one record (at most 255 bytes) at a time. Nothing
// past the header's total length is read.
class BootScriptReader {
 public:
  // Fills `buffer` with up to `size` bytes, fewer only at the end of the input; -1 on a read error.
  using Source = std::function<int64_t(uint8_t *buffer, uint64_t size)>;
  // `size`: the bytes the input holds, when known (a file); none for a pipe, whose end is found
  // by reading.
  BootScriptReader(Source source, std::optional<uint64_t> size, BootScriptDecodeOptions options = {});

  // The next record, the header record first; none once the table ended or was refused.
  std::optional<BootScriptRecord> Next();

  const std::optional<BootScriptFault> &fault() const { return fault_; }
  uint32_t table_length() const { return table_length_; }
  bool terminated() const { return terminated_; }
  // A read of the input failed (the fault says where); the table itself may be sound.
  bool read_failed() const { return read_failed_; }

 private:
  enum class Stage { kHeader, kRecords, kDone };
  // Reads exactly `size` bytes at the current offset; false at a short read, with nothing read.
  bool Take(uint8_t *buffer, uint64_t size, uint64_t &got);
  void Refuse(uint64_t offset, std::string reason);

  Source source_;
  std::optional<uint64_t> size_;
  BootScriptDecodeOptions options_;
  Stage stage_ = Stage::kHeader;
  uint64_t offset_ = 0;
  uint64_t end_ = 0;  // where the records stop: the header's total length, or the input's end
  bool end_known_ = false;
  uint32_t table_length_ = 0;
  bool terminated_ = false;
  bool read_failed_ = false;
  std::optional<BootScriptFault> fault_;
};

// The unit size of a width code, 0 for a code the boot script does not define.
unsigned BootScriptUnitSize(uint32_t width);
std::string BootScriptWidthName(uint32_t width);  // "UINT16", "FIFO UINT32", "FILL UINT8"
std::string BootScriptOpcodeName(uint16_t opcode);

// One line per record: offset, opcode, width, count, address, data; then the fault, if any.
void PrintBootScript(std::ostream &out, const DecodedBootScript &script, const std::string &indent = "  ");

}  // namespace sim

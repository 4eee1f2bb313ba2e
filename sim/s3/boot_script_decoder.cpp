/*
 * Decodes a boot script table record by record from a byte source and prints the result.
 * BootScriptReader is a small state machine: the first Next takes the table header and settles
 * where the table ends, later calls take one record each, and a terminate record or a fault
 * finishes it. DecodeBootScript drives the reader over a table in memory and collects the records
 * together with the final fault. The records decoded before a fault are kept, so a caller has to
 * look at the fault as well as the list.
 */
#include "sim/s3/boot_script_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/protocols/boot_script.h"
#include "sim/hex.h"

namespace sim {

namespace {

// Copies the value out, as a record's bytes carry no alignment guarantee for T.
template <class T>
T Load(const uint8_t *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

// The low two bits of a width code are the log2 of the unit size: code 6 has low bits 2, so 4
// bytes. An out-of-range code gives 0, which Next treats as a refusal.
unsigned BootScriptUnitSize(uint32_t width) {
  return width < BOOT_SCRIPT_WIDTH_MAXIMUM ? 1u << (width & 3) : 0;
}

std::string BootScriptWidthName(uint32_t width) {
  if (width >= BOOT_SCRIPT_WIDTH_MAXIMUM) return "width " + std::to_string(width);
  static const char *kUnits[] = {"UINT8", "UINT16", "UINT32", "UINT64"};
  std::string name = kUnits[width & 3];
  // Fill codes lie above the FIFO codes and would pass that test too, so they are tested first.
  if (width >= BOOT_SCRIPT_WIDTH_FILL_UINT8) return "FILL " + name;
  if (width >= BOOT_SCRIPT_WIDTH_FIFO_UINT8) return "FIFO " + name;
  return name;
}

std::string BootScriptOpcodeName(uint16_t opcode) {
  switch (opcode) {
    case BOOT_SCRIPT_OPCODE_TABLE_HEADER: return "TABLE_HEADER";
    case BOOT_SCRIPT_OPCODE_MEMORY_WRITE: return "MEM_WRITE";
    case BOOT_SCRIPT_OPCODE_TERMINATE: return "TERMINATE";
    default: return Hex(opcode, 4);
  }
}

BootScriptReader::BootScriptReader(Source source, std::optional<uint64_t> size, BootScriptDecodeOptions options)
    : source_(std::move(source)), size_(size), options_(options) {}

// Records the fault and ends the reading: every later Next returns nothing.
void BootScriptReader::Refuse(uint64_t offset, std::string reason) {
  fault_ = BootScriptFault{offset, std::move(reason)};
  stage_ = Stage::kDone;
}

// Keeps asking until `size` bytes have come, since a source may deliver fewer per call. A return
// of 0 means the end of the input and a negative one a read error. `got` holds the count even on
// failure, and callers use it to report how far the input went; after a read error offset_ has not
// moved.
bool BootScriptReader::Take(uint8_t *buffer, uint64_t size, uint64_t &got) {
  got = 0;
  while (got < size) {
    int64_t n = source_(buffer + got, size - got);
    if (n < 0) {
      read_failed_ = true;
      return false;
    }
    if (n == 0) break;
    got += uint64_t(n);
  }
  offset_ += got;
  return got == size;
}

// An empty result means the end of the reading, whether by termination or by a fault. A returned
// record does not rule out a fault: a header with a bad table length and a terminate record that
// disagrees with it are both returned with the fault set.
std::optional<BootScriptRecord> BootScriptReader::Next() {
  if (stage_ == Stage::kDone) return std::nullopt;
  if (stage_ == Stage::kHeader) {
    BOOT_SCRIPT_TABLE_HEADER header{};
    uint64_t got = 0;
    if (!Take(reinterpret_cast<uint8_t *>(&header), sizeof header, got)) {
      if (read_failed_) Refuse(got, "the input could not be read past offset " + std::to_string(got));
      else Refuse(0, "the table is " + std::to_string(got) + " bytes, too short for its header record");
      return std::nullopt;
    }
    if (header.OpCode != BOOT_SCRIPT_OPCODE_TABLE_HEADER) {
      Refuse(0, "the table starts with opcode " + Hex(header.OpCode, 4) + ", not the table header record");
      return std::nullopt;
    }
    if (header.Length != sizeof(BOOT_SCRIPT_TABLE_HEADER)) {
      Refuse(2, "the table header record is " + std::to_string(header.Length) + " bytes long, not 13");
      return std::nullopt;
    }
    table_length_ = header.TableLength;
    BootScriptRecord first;
    first.opcode = header.OpCode;
    first.length = header.Length;
    first.table_length = header.TableLength;
    // Set before the length checks, because a Refuse among them must be able to move the stage on
    // to done.
    stage_ = Stage::kRecords;
    if (header.TableLength == 0) {
      if (options_.require_closed) Refuse(5, "the table length is 0: the table was never closed");
      // With a length of 0 the table ends where the input does, if that size is known; otherwise
      // records are read until a terminate record or the end of the input.
      end_known_ = size_.has_value();
      end_ = size_.value_or(0);
    } else if (size_ && header.TableLength > *size_) {
      Refuse(5, "the table length " + std::to_string(header.TableLength) + " runs past the " + std::to_string(*size_) +
                    " bytes of the table");
    } else {
      end_known_ = true;
      end_ = header.TableLength;
    }
    return first;
  }

  // Kept because Take advances offset_, while faults and the record itself refer to the record's
  // start.
  uint64_t offset = offset_;
  // Where the input ran out before the table did: past a total length it does not hold, or in
  // the middle of a record.
  auto short_input = [&](uint64_t got_to, const std::string &what) {
    if (read_failed_)
      Refuse(got_to, "the input could not be read past offset " + std::to_string(got_to));
    else if (table_length_ != 0)
      Refuse(5, "the table length " + std::to_string(table_length_) + " runs past the " + std::to_string(got_to) +
                    " bytes of the table");
    else
      Refuse(offset, what + std::to_string(got_to));
  };
  if (end_known_ && offset >= end_) {
    Refuse(offset, "no terminate record before the end of the table at " + std::to_string(end_));
    return std::nullopt;
  }
  // The check above ensures offset is below end_, so this subtraction cannot wrap.
  if (end_known_ && end_ - offset < sizeof(BOOT_SCRIPT_RECORD_HEAD)) {
    Refuse(offset, "a record head runs past the end of the table at " + std::to_string(end_));
    return std::nullopt;
  }
  // A record's length field is one byte, so the largest record, 255 bytes, fits.
  uint8_t bytes[256];
  uint64_t got = 0;
  if (!Take(bytes, sizeof(BOOT_SCRIPT_RECORD_HEAD), got)) {
    // Input that stops exactly between two records of a table with no stated length only lacks its
    // terminate record; a partial head, a read error or a stated length goes to short_input.
    if (got == 0 && !read_failed_ && table_length_ == 0)
      Refuse(offset, "no terminate record before the end of the table at " + std::to_string(offset));
    else
      short_input(offset + got, "a record head runs past the end of the table at ");
    return std::nullopt;
  }
  auto head = Load<BOOT_SCRIPT_RECORD_HEAD>(bytes);
  // Without this the remaining length passed to Take below would wrap to a huge value.
  if (head.Length < sizeof(BOOT_SCRIPT_RECORD_HEAD)) {
    Refuse(offset, "record length " + std::to_string(head.Length) + " is shorter than a record head");
    return std::nullopt;
  }
  if (end_known_ && head.Length > end_ - offset) {
    Refuse(offset, "a record of " + std::to_string(head.Length) + " bytes runs past the end of the table at " +
                       std::to_string(end_));
    return std::nullopt;
  }
  if (!Take(bytes + sizeof(BOOT_SCRIPT_RECORD_HEAD), head.Length - sizeof(BOOT_SCRIPT_RECORD_HEAD), got)) {
    short_input(offset + sizeof(BOOT_SCRIPT_RECORD_HEAD) + got,
                "a record of " + std::to_string(head.Length) + " bytes runs past the end of the table at ");
    return std::nullopt;
  }

  BootScriptRecord record;
  record.offset = offset;
  record.opcode = head.OpCode;
  record.length = head.Length;
  switch (head.OpCode) {
    case BOOT_SCRIPT_OPCODE_TERMINATE:
      if (head.Length != sizeof(BOOT_SCRIPT_TERMINATE)) {
        Refuse(offset, "the terminate record is " + std::to_string(head.Length) + " bytes long, not 3");
        return std::nullopt;
      }
      terminated_ = true;
      // The stage is finished here, so a length mismatch below sets only the fault and the
      // terminate record is still returned.
      stage_ = Stage::kDone;
      // A close writes the terminate record and the header's total length together: a table
      // whose length does not end at its terminate record was not closed as it stands.
      if (table_length_ != 0 && offset + head.Length != table_length_)
        fault_ = BootScriptFault{5, "the header's total length " + std::to_string(table_length_) +
                                        " disagrees with the terminate record, which ends at " +
                                        std::to_string(offset + head.Length)};
      return record;

    case BOOT_SCRIPT_OPCODE_MEMORY_WRITE: {
      if (head.Length < sizeof(BOOT_SCRIPT_MEMORY_WRITE)) {
        Refuse(offset, "a memory write record of " + std::to_string(head.Length) +
                           " bytes is shorter than its 19-byte head");
        return std::nullopt;
      }
      auto write = Load<BOOT_SCRIPT_MEMORY_WRITE>(bytes);
      unsigned unit = BootScriptUnitSize(write.Width);
      if (unit == 0) {
        Refuse(offset, "width code " + std::to_string(write.Width) + " is not a boot script width");
        return std::nullopt;
      }
      // Head plus data must equal the record length exactly: two UINT32 units need 19 + 2 * 4 = 27
      // bytes. The product is formed in 64 bits, so a huge count cannot wrap round to a matching
      // length.
      uint64_t expected = sizeof(BOOT_SCRIPT_MEMORY_WRITE) + uint64_t(unit) * write.Count;
      if (expected != head.Length) {
        Refuse(offset, "record length " + std::to_string(head.Length) + " disagrees with " +
                           std::to_string(write.Count) + " units of " + std::to_string(unit) + " bytes (expected " +
                           std::to_string(expected) + ")");
        return std::nullopt;
      }
      record.width = write.Width;
      record.count = write.Count;
      record.address = write.Address;
      record.data.assign(bytes + sizeof(BOOT_SCRIPT_MEMORY_WRITE), bytes + head.Length);
      return record;
    }

    case BOOT_SCRIPT_OPCODE_TABLE_HEADER:
      Refuse(offset, "a second table header record");
      return std::nullopt;

    default:
      Refuse(offset, "unknown opcode " + Hex(head.OpCode, 4));
      return std::nullopt;
  }
}

// The lambda plays the source: it hands out the next part of the table, returns 0 once `at`
// reaches `size`, and never reports a read error.
DecodedBootScript DecodeBootScript(const uint8_t *table, uint64_t size, BootScriptDecodeOptions options) {
  uint64_t at = 0;
  BootScriptReader reader(
      [&](uint8_t *buffer, uint64_t want) {
        uint64_t n = std::min(want, size - at);
        // Skipping the copy at 0 bytes keeps memcpy from being called with a null table when the
        // size is 0.
        if (n != 0) std::memcpy(buffer, table + at, n);
        at += n;
        return int64_t(n);
      },
      size, options);
  DecodedBootScript script;
  while (std::optional<BootScriptRecord> record = reader.Next()) script.records.push_back(std::move(*record));
  // Read after the loop, since the fault, table length and termination are final only once Next
  // has returned nothing.
  script.fault = reader.fault();
  script.table_length = reader.table_length();
  script.terminated = reader.terminated();
  return script;
}

// Writes one line per record, followed by the fault if there is one. `line` is reused for each
// piece, and snprintf cuts off a piece that would exceed it.
void PrintBootScript(std::ostream &out, const DecodedBootScript &script, const std::string &indent) {
  char line[160];
  for (const BootScriptRecord &record : script.records) {
    std::snprintf(line, sizeof line, "%s%s  %-12s len %3u", indent.c_str(), Hex(record.offset, 4).c_str(),
                  BootScriptOpcodeName(record.opcode).c_str(), record.length);
    out << line;
    if (record.opcode == BOOT_SCRIPT_OPCODE_TABLE_HEADER) {
      out << "  table length " << record.table_length;
    } else if (record.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE) {
      std::snprintf(line, sizeof line, "  width %u (%s) count %u address %s data", record.width,
                    BootScriptWidthName(record.width).c_str(), record.count, Hex(record.address, 8).c_str());
      out << line;
      // Bytes go out one at a time, so a record's data may be longer than the line buffer.
      for (uint8_t byte : record.data) {
        std::snprintf(line, sizeof line, " %02X", byte);
        out << line;
      }
    }
    out << "\n";
  }
  if (script.fault)
    out << indent << "refused at offset " << Hex(script.fault->offset, 4) << ": " << script.fault->reason << "\n";
}

}  // namespace sim

#include "sim/s3/boot_script_decoder.h"

#include <cstdio>
#include <cstring>

#include "platform/protocols/boot_script.h"
#include "sim/hex.h"

namespace sim {

namespace {

template <class T>
T Load(const uint8_t *bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

unsigned BootScriptUnitSize(uint32_t width) {
  return width < BOOT_SCRIPT_WIDTH_MAXIMUM ? 1u << (width & 3) : 0;
}

std::string BootScriptWidthName(uint32_t width) {
  if (width >= BOOT_SCRIPT_WIDTH_MAXIMUM) return "width " + std::to_string(width);
  static const char *kUnits[] = {"UINT8", "UINT16", "UINT32", "UINT64"};
  std::string name = kUnits[width & 3];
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

DecodedBootScript DecodeBootScript(const uint8_t *table, uint64_t size, BootScriptDecodeOptions options) {
  DecodedBootScript script;
  auto refuse = [&](uint64_t offset, std::string reason) {
    script.fault = BootScriptFault{offset, std::move(reason)};
    return script;
  };

  if (size < sizeof(BOOT_SCRIPT_TABLE_HEADER))
    return refuse(0, "the table is " + std::to_string(size) + " bytes, too short for its header record");
  auto header = Load<BOOT_SCRIPT_TABLE_HEADER>(table);
  if (header.OpCode != BOOT_SCRIPT_OPCODE_TABLE_HEADER)
    return refuse(0, "the table starts with opcode " + Hex(header.OpCode, 4) + ", not the table header record");
  if (header.Length != sizeof(BOOT_SCRIPT_TABLE_HEADER))
    return refuse(2, "the table header record is " + std::to_string(header.Length) + " bytes long, not 13");
  script.table_length = header.TableLength;
  BootScriptRecord first;
  first.opcode = header.OpCode;
  first.length = header.Length;
  first.table_length = header.TableLength;
  script.records.push_back(first);

  uint64_t end = size;
  if (header.TableLength == 0) {
    if (options.require_closed) return refuse(5, "the table length is 0: the table was never closed");
  } else {
    if (header.TableLength > size)
      return refuse(5, "the table length " + std::to_string(header.TableLength) + " runs past the " +
                           std::to_string(size) + " bytes of the table");
    end = header.TableLength;
  }

  uint64_t offset = sizeof(BOOT_SCRIPT_TABLE_HEADER);
  while (offset < end) {
    if (end - offset < sizeof(BOOT_SCRIPT_RECORD_HEAD))
      return refuse(offset, "a record head runs past the end of the table at " + std::to_string(end));
    auto head = Load<BOOT_SCRIPT_RECORD_HEAD>(table + offset);
    if (head.Length < sizeof(BOOT_SCRIPT_RECORD_HEAD))
      return refuse(offset, "record length " + std::to_string(head.Length) + " is shorter than a record head");
    if (head.Length > end - offset)
      return refuse(offset, "a record of " + std::to_string(head.Length) + " bytes runs past the end of the table at " +
                                std::to_string(end));

    BootScriptRecord record;
    record.offset = offset;
    record.opcode = head.OpCode;
    record.length = head.Length;
    switch (head.OpCode) {
      case BOOT_SCRIPT_OPCODE_TERMINATE:
        if (head.Length != sizeof(BOOT_SCRIPT_TERMINATE))
          return refuse(offset, "the terminate record is " + std::to_string(head.Length) + " bytes long, not 3");
        script.records.push_back(record);
        script.terminated = true;
        // A close writes the terminate record and the header's total length together: a table
        // whose length does not end at its terminate record was not closed as it stands.
        if (header.TableLength != 0 && offset + head.Length != header.TableLength)
          return refuse(5, "the header's total length " + std::to_string(header.TableLength) +
                               " disagrees with the terminate record, which ends at " +
                               std::to_string(offset + head.Length));
        return script;

      case BOOT_SCRIPT_OPCODE_MEMORY_WRITE: {
        if (head.Length < sizeof(BOOT_SCRIPT_MEMORY_WRITE))
          return refuse(offset, "a memory write record of " + std::to_string(head.Length) +
                                    " bytes is shorter than its 19-byte head");
        auto write = Load<BOOT_SCRIPT_MEMORY_WRITE>(table + offset);
        unsigned unit = BootScriptUnitSize(write.Width);
        if (unit == 0)
          return refuse(offset, "width code " + std::to_string(write.Width) + " is not a boot script width");
        uint64_t expected = sizeof(BOOT_SCRIPT_MEMORY_WRITE) + uint64_t(unit) * write.Count;
        if (expected != head.Length)
          return refuse(offset, "record length " + std::to_string(head.Length) + " disagrees with " +
                                    std::to_string(write.Count) + " units of " + std::to_string(unit) +
                                    " bytes (expected " + std::to_string(expected) + ")");
        record.width = write.Width;
        record.count = write.Count;
        record.address = write.Address;
        record.data.assign(table + offset + sizeof(BOOT_SCRIPT_MEMORY_WRITE), table + offset + head.Length);
        script.records.push_back(std::move(record));
        break;
      }

      case BOOT_SCRIPT_OPCODE_TABLE_HEADER:
        return refuse(offset, "a second table header record");

      default:
        return refuse(offset, "unknown opcode " + Hex(head.OpCode, 4));
    }
    offset += head.Length;
  }
  return refuse(offset, "no terminate record before the end of the table at " + std::to_string(end));
}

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

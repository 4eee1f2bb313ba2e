// The simulator's boot script decoder and replayer over arbitrary table bytes. Beyond not failing:
// a table the decoder accepts re-encodes, record by record, to exactly the bytes it was read from;
// the replay applies only records that lie before a fault; and it writes each unit of every
// accepted record.
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/protocols/boot_script.h"
#include "sim/s3/boot_script_decoder.h"
#include "sim/s3/suspend_resume.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_device.h"

namespace {

template <class T>
void Put(std::vector<uint8_t> &out, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

TOLVANE_FUZZ_TARGET(boot_script_replay)(const uint8_t *data, size_t size) {
  fuzz::Reader input(data, size);
  const bool require_closed = input.Bool();
  const std::vector<uint8_t> table = input.Rest();

  sim::DecodedBootScript script =
      sim::DecodeBootScript(table.data(), table.size(), sim::BootScriptDecodeOptions{.require_closed = require_closed});
  std::ostringstream shown;
  sim::PrintBootScript(shown, script);

  if (!script.fault) {
    FUZZ_CHECK(script.terminated && !script.records.empty(), "an accepted table ends at its terminate record");
    std::vector<uint8_t> encoded;
    for (const sim::BootScriptRecord &record : script.records) {
      FUZZ_CHECK(record.offset == encoded.size() || &record == &script.records.front(), "records follow each other");
      Put<uint16_t>(encoded, record.opcode);
      Put<uint8_t>(encoded, record.length);
      if (record.opcode == BOOT_SCRIPT_OPCODE_TABLE_HEADER) {
        encoded.insert(encoded.end(), table.begin() + 3, table.begin() + 5);
        Put<uint32_t>(encoded, record.table_length);
        encoded.insert(encoded.end(), table.begin() + 9, table.begin() + 13);
      } else if (record.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE) {
        Put<uint32_t>(encoded, record.width);
        Put<uint32_t>(encoded, record.count);
        Put<uint64_t>(encoded, record.address);
        encoded.insert(encoded.end(), record.data.begin(), record.data.end());
      }
    }
    FUZZ_CHECK(encoded.size() <= table.size() && std::memcmp(encoded.data(), table.data(), encoded.size()) == 0,
               "the decoded records re-encode to the table's bytes");
    if (script.table_length != 0) FUZZ_CHECK(encoded.size() == script.table_length, "the table ends at its length");
  }

  // The replay, into a world where the low 64 KiB above the scratch base take any write.
  sim::World world;
  fuzz::ScratchDevice::Map(world, 0, 0x10000);
  // The resume path reads only closed tables.
  sim::ResumeResult replay = sim::ReplayBootScript(world, table.data(), table.size());
  const sim::DecodedBootScript closed = require_closed ? script : sim::DecodeBootScript(table.data(), table.size());
  FUZZ_CHECK(replay.fault.has_value() == closed.fault.has_value(), "the replay and the decoder agree on the table");
  uint64_t units = 0;
  for (const sim::BootScriptRecord &record : closed.records) {
    if (record.opcode != BOOT_SCRIPT_OPCODE_MEMORY_WRITE) continue;
    if (closed.fault && record.offset >= closed.fault->offset) continue;
    units += uint64_t(record.count) * (sim::BootScriptUnitSize(record.width) == 8 ? 2 : 1);
  }
  FUZZ_CHECK(replay.writes.size() == units, "every unit of every record before a fault is written, and no other");
  for (const sim::ReplayedWrite &write : replay.writes)
    FUZZ_CHECK(!closed.fault || write.record_offset < closed.fault->offset, "nothing at or after a fault is applied");
}

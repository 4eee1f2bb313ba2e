// S3: suspend returns the chipset's registers to their power-on values (memory keeps its
// contents); resume lets the lock box handler write its restore-in-place boxes back, takes the
// boot script table's address from the script address box and replays the table, applying each
// memory write record to the chipset through the bus until the terminate record. A malformed
// table is refused at its fault; no record after the fault is applied.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/s3/boot_script_decoder.h"

namespace sim {

class World;

struct ReplayedWrite {
  uint64_t record_offset = 0;
  uint64_t address = 0;
  unsigned width = 0;  // bytes: 1, 2 or 4
  uint64_t value = 0;
};

struct ResumeResult {
  size_t boxes_restored = 0;
  uint64_t table_address = 0;
  DecodedBootScript script;
  std::vector<ReplayedWrite> writes;
  std::optional<BootScriptFault> fault;  // why the replay was refused or stopped

  bool ok() const { return !fault.has_value(); }
};

void Suspend(World &world);
ResumeResult Resume(World &world);
ResumeResult SuspendAndResume(World &world);

// One decoded record applied as the replay applies it (memory writes only; other records write nothing).
void ReplayRecord(World &world, ResumeResult &result, const BootScriptRecord &record);
// The replay alone, of the table at `table_address` whose pages the firmware handed out.
ResumeResult ReplayBootScript(World &world, uint64_t table_address);
// The replay of a table held in `table`, `size` bytes.
ResumeResult ReplayBootScript(World &world, const uint8_t *table, uint64_t size);

}  // namespace sim

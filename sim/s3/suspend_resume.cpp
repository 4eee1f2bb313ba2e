/*
 * Takes a world through an S3 cycle and applies a boot script table to its chipset. Suspend runs
 * each component's hook and then resets the devices; Resume runs the components' resume side,
 * reads the table address from its lock box and hands it to ReplayBootScript. That decodes the
 * table in full before the first write, and ReplayRecord then splits each memory write into units
 * that go out on the bus. A ResumeResult gathers the decoded script, the writes made and the
 * reason for any refusal.
 */
#include "sim/s3/suspend_resume.h"

#include <cstdio>
#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/world.h"
#include "sim/hex.h"

namespace sim {

namespace {

// Copies into the low bytes of a zeroed value, so on a little-endian host bytes 34 12 with size 2
// give 0x1234. The copy works at any alignment; size must not exceed 8.
uint64_t Unit(const uint8_t *bytes, unsigned size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, size);
  return value;
}

// One unit to the chipset. The bus takes at most 32 bits at a time: a 64-bit unit goes as its low
// then its high half.
void WriteUnit(World &world, ResumeResult &result, uint64_t record_offset, uint64_t address, unsigned unit,
               uint64_t value) {
  // 0x1122334455667788 to 0x1000 becomes 0x55667788 to 0x1000, then 0x11223344 to 0x1004, and is
  // listed as two writes.
  if (unit == 8) {
    WriteUnit(world, result, record_offset, address, 4, value & 0xFFFFFFFFu);
    WriteUnit(world, result, record_offset, address + 4, 4, value >> 32);
    return;
  }
  // The record is the driver's: a write that reaches no device is its fault, not a silent no-op.
  if (world.bus().DeviceAt(address, nullptr) == nullptr)
    world.GuestError("S3 replay", "the record at offset " + Hex(record_offset, 4) + " writes" +
                                      std::to_string(8 * unit) + " " + Hex(value) + " to " + Hex(address) +
                                      ": nothing is mapped there");
  world.bus().Poke(address, unit, value, /*traced=*/true);
  result.writes.push_back(ReplayedWrite{record_offset, address, unit, value});
}

}  // namespace

void ReplayRecord(World &world, ResumeResult &result, const BootScriptRecord &record) {
  if (record.opcode != BOOT_SCRIPT_OPCODE_MEMORY_WRITE) return;
  unsigned unit = BootScriptUnitSize(record.width);
  // Width codes are told apart by range. With 2-byte units, count 3 and address 0x100, a plain
  // record writes data offsets 0, 2, 4 to 0x100, 0x102, 0x104; FIFO sends all three to 0x100; FILL
  // repeats the unit at offset 0 over the three addresses.
  bool fifo = record.width >= BOOT_SCRIPT_WIDTH_FIFO_UINT8 && record.width < BOOT_SCRIPT_WIDTH_FILL_UINT8;
  bool fill = record.width >= BOOT_SCRIPT_WIDTH_FILL_UINT8;
  for (uint32_t i = 0; i < record.count; ++i) {
    uint64_t address = fifo ? record.address : record.address + uint64_t(i) * unit;
    const uint8_t *data = record.data.data() + (fill ? 0 : uint64_t(i) * unit);
    WriteUnit(world, result, record.offset, address, unit, Unit(data, unit));
  }
}


ResumeResult ReplayBootScript(World &world, const uint8_t *table, uint64_t size) {
  ResumeResult result;
  result.table_address = reinterpret_cast<uint64_t>(table);
  result.script = DecodeBootScript(table, size);
  result.fault = result.script.fault;
  // Only records that lie before the fault are applied; a fault found in the header (a total
  // length that disagrees with the terminate record) refuses every record.
  for (const BootScriptRecord &record : result.script.records)
    if (!result.fault || record.offset < result.fault->offset) ReplayRecord(world, result, record);
  return result;
}

ResumeResult ReplayBootScript(World &world, uint64_t table_address) {
  const PageRange *range = world.firmware().memory().FindPages(table_address);
  if (range == nullptr) {
    ResumeResult result;
    result.table_address = table_address;
    result.fault = BootScriptFault{0, "the table address " + Hex(table_address) + " is not in firmware memory"};
    return result;
  }
  // The table may use what is left of its allocation: two 4 KiB pages at 0x10000 with the table at
  // 0x10100 leave 0x1F00 bytes.
  uint64_t available = range->address + range->pages * EFI_PAGE_SIZE - table_address;
  return ReplayBootScript(world, reinterpret_cast<const uint8_t *>(table_address), available);
}

void Suspend(World &world) {
  // The hooks run first, while the registers still hold their values from before the suspend.
  for (const auto &component : world.components()) component->OnSuspend();
  world.ResetChipset();
}

ResumeResult Resume(World &world) {
  size_t restored = 0;
  LockBoxHandler *handler = world.Find<LockBoxHandler>();
  for (const auto &component : world.components()) {
    if (component.get() == handler)
      restored = handler->RestoreInPlace();
    else
      component->OnResume();
  }

  ResumeResult result;
  const LockBox *address_box = handler != nullptr ? handler->Find(gScriptAddressLockBoxGuid) : nullptr;
  if (address_box == nullptr) {
    result.fault = BootScriptFault{0, "no script address lock box: nothing to replay"};
  } else if (address_box->bytes.size() != sizeof(uint64_t)) {
    result.fault = BootScriptFault{0, "the script address lock box holds " + std::to_string(address_box->bytes.size()) +
                                          " bytes, not an 8-byte address"};
  } else {
    uint64_t table_address = 0;
    std::memcpy(&table_address, address_box->bytes.data(), sizeof table_address);
    if (table_address == 0)
      result.fault = BootScriptFault{0, "the script address lock box holds 0: no table was ever created"};
    else
      result = ReplayBootScript(world, table_address);
  }
  // Set last, because the replay's result replaces the whole struct.
  result.boxes_restored = restored;
  return result;
}

ResumeResult SuspendAndResume(World &world) {
  Suspend(world);
  return Resume(world);
}

}  // namespace sim

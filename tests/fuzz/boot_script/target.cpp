// Arbitrary sequences of BootScriptWriteMemory calls from a DXE instance and an SMM instance of the
// driver, with ready-to-lock (which closes the table, locks SMM and lets the SMM instance take it
// over) and alterations of the table memory between them; then suspend, resume and replay. A model
// of the table predicts each call's status, and the writes the resume path replays must be exactly
// the accepted calls', in order.
#include <cstring>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/boards/default_board.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/s3/suspend_resume.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/scratch_device.h"

namespace {

using WriteMemoryFn = EFI_STATUS (*)(UINT32, UINT64, UINT64, CONST VOID *);

constexpr uint64_t kScratchBase = 0xFEF00000;
constexpr uint64_t kScratchSize = 0x10000;
constexpr uint64_t kPage = 4096;

struct Call {
  uint32_t width;
  uint64_t address;
  uint64_t count;
  std::vector<uint8_t> data;
  bool after_lock;  // appended by the SMM instance after its takeover
};

// The table as the driver lays it out: header 13 bytes, 4 pages of which 2 usable before lock,
// growth by 2 pages, after lock every allocated page usable.
struct Model {
  bool table = false;
  uint64_t used = 0;
  uint64_t pages = 0;
  bool locked = false;
  bool taken_over = false;
  bool altered = false;  // the table memory's header no longer matches what the SMM instance wrote
  uint64_t saved = 0;
  std::vector<Call> accepted;

  EFI_STATUS Append(bool from_smm, const Call &call) {
    uint64_t unit = 1ull << (call.width & 3);
    if (call.count > BOOT_SCRIPT_MAXIMUM_DATA_LENGTH / unit) return EFI_INVALID_PARAMETER;
    uint64_t length = 19 + unit * call.count;
    // Before its takeover an SMM instance appends nothing: the table of boot time grows through
    // boot services, which SMM code does not call.
    if (from_smm && !taken_over) return EFI_OUT_OF_RESOURCES;
    if (!from_smm) {
      if (locked) return EFI_OUT_OF_RESOURCES;
      if (!table) {
        table = true;
        used = 13;
        pages = 4;
      }
      if ((pages - 2) * kPage < used + length + 3) pages += 2;
      used += length;
      accepted.push_back(call);
      return EFI_SUCCESS;
    }
    if (!table) return EFI_OUT_OF_RESOURCES;
    if (altered) {
      // Put back as it was at lock: what came after is dropped.
      std::erase_if(accepted, [](const Call &c) { return c.after_lock; });
      used = saved - 3;
      altered = false;
    }
    if (used + length + 3 > pages * kPage) return EFI_OUT_OF_RESOURCES;
    used += length;
    Call kept = call;
    kept.after_lock = true;
    accepted.push_back(kept);
    return EFI_SUCCESS;
  }
};

uint64_t UnitValue(const uint8_t *bytes, unsigned size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes, size);
  return value;
}

// The writes of one memory write record as the boot script defines them: consecutive units, one
// address for the FIFO widths, the first unit again for the fill widths. The bus takes 32 bits at a
// time, so a 64-bit unit reaches it as its low half, then its high half.
void Expand(const Call &call, std::vector<sim::ReplayedWrite> &writes) {
  unsigned unit = 1u << (call.width & 3);
  bool fifo = call.width >= BOOT_SCRIPT_WIDTH_FIFO_UINT8 && call.width < BOOT_SCRIPT_WIDTH_FILL_UINT8;
  bool fill = call.width >= BOOT_SCRIPT_WIDTH_FILL_UINT8;
  for (uint64_t i = 0; i < call.count; ++i) {
    uint64_t address = fifo ? call.address : call.address + i * unit;
    uint64_t value = UnitValue(call.data.data() + (fill ? 0 : i * unit), unit);
    if (unit == 8) {
      writes.push_back({0, address, 4, value & 0xFFFFFFFFu});
      writes.push_back({0, address + 4, 4, value >> 32});
    } else {
      writes.push_back({0, address, unit, value});
    }
  }
}

}  // namespace

TOLVANE_FUZZ_TARGET(boot_script)(const uint8_t *data, size_t size) {
  fuzz::Reader input(data, size);
  sim::World world;
  sim::BuildDefaultBoard(world);
  fuzz::ScratchDevice::Map(world, kScratchBase, kScratchSize);
  sim::LoadedImage &dxe = world.loader().Load({.name = "tolvane"});
  FUZZ_CHECK(dxe.Start() == EFI_SUCCESS, "the DXE instance starts");
  sim::LoadedImage &smm = world.loader().Load({.name = "tolvane-smm", .in_smm = true});
  FUZZ_CHECK(smm.Start() == EFI_SUCCESS, "the SMM instance starts");
  sim::SmmCore &smm_core = *world.Find<sim::SmmCore>();
  auto *shared = reinterpret_cast<BootScriptState *>(
      world.Find<sim::PcdDatabase>()->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE));
  FUZZ_CHECK(shared != nullptr && shared->TableAddress == 0, "the boot leaves no table behind");

  Model model;
  for (int step = 0; step < 64 && !input.empty(); ++step) {
    uint8_t op = input.Byte() % 8;
    if (op <= 4) {
      bool from_smm = op == 4;
      Call call;
      call.width = input.Byte() % BOOT_SCRIPT_WIDTH_MAXIMUM;
      call.address = kScratchBase + (input.Take<uint16_t>() % (kScratchSize - 8 * 256));
      uint8_t count = input.Byte();
      // Now and then a count no record can hold, up to the whole 64 bits.
      call.count = (count & 0xF0) == 0xF0 ? input.Take<uint64_t>() | 0x100 : count % 48;
      call.after_lock = false;
      uint64_t unit = 1ull << (call.width & 3);
      size_t length = call.count <= BOOT_SCRIPT_MAXIMUM_DATA_LENGTH / unit ? unit * call.count : 0;
      call.data = input.Bytes(length);
      call.data.resize(length);
      fuzz::GuardedBuffer buffer(length);
      if (length != 0) std::memcpy(buffer.data(), call.data.data(), length);
      EFI_STATUS expected = model.Append(from_smm, call);
      auto append = (from_smm ? smm : dxe).Function<WriteMemoryFn>("BootScriptWriteMemory");
      EFI_STATUS status = EFI_SUCCESS;
      auto run = [&] { status = append(call.width, call.address, call.count, buffer.data()); };
      // The SMM instance's code runs in SMM, as an SMI enters it.
      if (from_smm)
        smm_core.RunInSmm(run, smm.name());
      else
        run();
      FUZZ_CHECK(status == expected, "append " + std::to_string(step) + " (width " + std::to_string(call.width) +
                                         ", count " + std::to_string(call.count) + ") returned " +
                                         std::to_string(status) + ", the model " + std::to_string(expected));
    } else if (op == 5 || op == 6) {
      // DXE SMM ready-to-lock: the table is closed and saved, and the platform's own handler then
      // locks SMM, where the SMM instance takes the table over.
      if (!model.taken_over) {
        smm_core.ReadyToLock();
        model.locked = model.taken_over = true;
        model.saved = model.used + 3;
      }
    } else if (op == 7 && model.taken_over && model.table) {
      // Someone outside SMM changes the header's total length in the table memory.
      auto *state = *smm.Variable<BootScriptState *>("CurrentScriptState");
      auto *table = reinterpret_cast<uint8_t *>(state->TableAddress);
      uint32_t altered = (state->UsedLength + 3) ^ (1u + input.Byte());
      std::memcpy(table + 5, &altered, sizeof altered);
      model.altered = true;
    }
  }
  smm_core.ReadyToLock();
  FUZZ_CHECK(world.guest_errors().empty(), "faults of the driver:\n" + world.GuestErrorText());

  sim::ResumeResult resume = sim::SuspendAndResume(world);
  if (!model.table) {
    FUZZ_CHECK(!resume.ok(), "a replay without a table");
    return;
  }
  FUZZ_CHECK(resume.ok(), "the replay is refused: " + resume.fault->reason);
  std::vector<sim::ReplayedWrite> expected;
  for (const Call &call : model.accepted) Expand(call, expected);
  FUZZ_CHECK(resume.writes.size() == expected.size(), "replayed " + std::to_string(resume.writes.size()) +
                                                          " writes, the accepted calls make " +
                                                          std::to_string(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const sim::ReplayedWrite &got = resume.writes[i];
    FUZZ_CHECK(got.address == expected[i].address && got.width == expected[i].width && got.value == expected[i].value,
               "replayed write " + std::to_string(i) + " differs from the accepted calls'");
  }
  FUZZ_CHECK(world.guest_errors().empty(), "faults of the replay:\n" + world.GuestErrorText());
}

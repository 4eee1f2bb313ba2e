// What a boot costs on every shipped board and on both images: the host time of the load, the
// entry and the unload, and the virtual time of the boot, also as a multiple of the calibration
// window. And the S3 cycle of the built-in board (lock, suspend, resume, replay) for scripts of
// growing length, per cycle and per record.
#include <benchmark/benchmark.h>

#include "bench/bench_worlds.h"
#include "bench/ratios.h"
#include "platform/protocols/chipset_services.h"
#include "platform/guids.h"
#include "sim/firmware/smm.h"
#include "sim/s3/suspend_resume.h"

namespace {

using bench::BoardEntry;
using bench::BoardWorld;

void Boot(benchmark::State &state, const BoardEntry &board, sim::ImageKind kind) {
  uint64_t virtual_ns = 0, accesses = 0, entries = 0;
  for (auto _ : state) {
    auto world = std::make_unique<BoardWorld>(board, kind, false);
    double start = bench::HostSeconds();
    world->Load();
    benchmark::DoNotOptimize(world->Boot());
    world->image->Unload();
    state.SetIterationTime(bench::HostSeconds() - start);
    virtual_ns = world->world->clock().NowNs();
    accesses = world->world->trace().access_count();
    entries = world->world->trace().entries().size();
  }
  state.counters["virtual_us"] = double(virtual_ns) / 1000.0;
  state.counters["accesses"] = double(accesses);
  state.counters["trace_entries"] = double(entries);
}

// Scripts of `records` memory writes: the board's PCI driver programs the subsystem IDs of one
// function record-count / 3 times (three writes each), then the platform locks and suspends.
void S3Cycle(benchmark::State &state, sim::ImageKind kind) {
  const int64_t calls = state.range(0);
  uint64_t records = 0;
  std::unique_ptr<BoardWorld> world;  // built and torn down outside the time
  for (auto _ : state) {
    world.reset();
    world = std::make_unique<BoardWorld>(bench::BuiltInBoard(), kind);
    world->Boot();
    auto *services = static_cast<CHIPSET_SERVICES_PROTOCOL *>(
        world->world->firmware().LocateProtocol(gChipsetServicesProtocolGuid));
    for (int64_t i = 0; i < calls; ++i)
      services->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086u + uint32_t(i));
    sim::SmmCore *smm = world->world->Find<sim::SmmCore>();
    double start = bench::HostSeconds();
    smm->ReadyToLock();
    sim::ResumeResult result = sim::SuspendAndResume(*world->world);
    state.SetIterationTime(bench::HostSeconds() - start);
    if (!result.ok()) state.SkipWithError("the replay was refused");
    records = result.writes.size();
  }
  state.counters["records"] = double(records);
  state.counters["per_record"] =
      benchmark::Counter(double(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const int kRegistered = [] {
  for (sim::ImageKind kind : bench::ImageKinds()) {
    const std::string image = sim::ImageKindName(kind);
    for (const std::string &board : bench::ShippedBoardNames()) {
      std::string name = "Boot/" + board + "/" + image;
      benchmark::RegisterBenchmark(name.c_str(), [board, kind](benchmark::State &state) {
        Boot(state, bench::ShippedBoard(board), kind);
      })
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(bench::kWorldIterations);
      bench::AddCounterRatio("boot virtual time / calibration window, " + board + ", " + image + " image", name,
                             "virtual_us", bench::kCalibrationWindowUs);
    }
    // The built-in board without its version data table: the driver reads the erased flash window
    // byte by byte to 4 GiB, twelve million reads; on the shipping image a second a boot, so it
    // runs once there.
    benchmark::RegisterBenchmark(("Boot/no-version-table/" + image).c_str(), [kind](benchmark::State &state) {
      BoardEntry board{"no-version-table", bench::BuiltInBoard().config};
      board.config.version_table.present = false;
      Boot(state, board, kind);
    })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(kind == sim::ImageKind::kHost ? 5 : 1);
    std::string name = "S3Cycle/built-in/" + image;
    benchmark::RegisterBenchmark(name.c_str(), [kind](benchmark::State &state) { S3Cycle(state, kind); })
        ->Arg(1)
        ->Arg(10)
        ->Arg(100)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(bench::kWorldIterations);
  }
  return 0;
}();

}  // namespace

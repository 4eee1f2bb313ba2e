// How the boot script's cost grows with the script: the host time per append and the bytes the
// table's growth copies, from 10 to 100,000 records; and the HII registration of each string
// package list. Both images.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_worlds.h"
#include "platform/protocols/boot_script.h"
#include "platform/uefi/system_table.h"

namespace {

using bench::BoardWorld;

using WriteMemoryFn = EFI_STATUS (*)(UINT32, UINT64, UINT64, CONST VOID *);
using InitialiserFn = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

// `records` memory writes of one 32-bit register appended to the script of a booted board.
void BootScriptAppend(benchmark::State &state, sim::ImageKind kind) {
  const int64_t records = state.range(0);
  uint64_t copied = 0, pages = 0;
  std::unique_ptr<BoardWorld> world;  // built and torn down outside the time
  for (auto _ : state) {
    world.reset();
    world = std::make_unique<BoardWorld>(bench::BuiltInBoard(), kind);
    world->Boot();
    auto write = world->image->Function<WriteMemoryFn>("BootScriptWriteMemory");
    BootScriptState *script = *world->image->Variable<BootScriptState *>("CurrentScriptState");
    copied = 0;
    const UINT32 value = 0x72708086;
    double start = bench::HostSeconds();
    for (int64_t i = 0; i < records; ++i) {
      UINT64 table = script->TableAddress;
      UINT32 used = script->UsedLength;
      write(BOOT_SCRIPT_WIDTH_UINT32, 0xE00E802C, 1, &value);
      // A table that moved was copied whole to its new pages.
      if (table != 0 && script->TableAddress != table) copied += used;
    }
    state.SetIterationTime(bench::HostSeconds() - start);
    pages = script->PageCount;
  }
  state.counters["per_append"] =
      benchmark::Counter(double(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["copied_bytes"] = double(copied);
  state.counters["copied_per_record"] = double(copied) / double(records);
  state.counters["pages"] = double(pages);
}

// One string package list registered with the HII database, on a board booted up to just before
// (the HII protocols located, nothing registered yet).
void RegisterList(benchmark::State &state, sim::ImageKind kind, const char *initialiser) {
  std::unique_ptr<BoardWorld> world;  // built and torn down outside the time
  for (auto _ : state) {
    world.reset();
    world = std::make_unique<BoardWorld>(bench::BuiltInBoard(), kind);
    sim::LoadedImage &image = *world->image;
    *image.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = world->world->firmware().system_table();
    *image.Variable<EFI_BOOT_SERVICES *>("mBootServices") = world->world->firmware().boot_services();
    EFI_HANDLE handle = image.handle();
    EFI_SYSTEM_TABLE *system_table = world->world->firmware().system_table();
    image.Function<InitialiserFn>("LocateHiiProtocols")(handle, system_table);
    auto registration = image.Function<InitialiserFn>(initialiser);
    double start = bench::HostSeconds();
    EFI_STATUS status = registration(handle, system_table);
    state.SetIterationTime(bench::HostSeconds() - start);
    if (status != EFI_SUCCESS) state.SkipWithError("the registration failed");
  }
}

const int kRegistered = [] {
  for (sim::ImageKind kind : bench::ImageKinds()) {
    const std::string image = sim::ImageKindName(kind);
    benchmark::RegisterBenchmark(("BootScript/append/" + image).c_str(),
                                 [kind](benchmark::State &state) { BootScriptAppend(state, kind); })
        ->RangeMultiplier(10)
        ->Range(10, 100000)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(bench::kWorldIterations / 2);
    for (const char *list : {"RegisterStringPackagesA", "RegisterStringPackagesB"})
      benchmark::RegisterBenchmark(("Hii/" + std::string(list) + "/" + image).c_str(),
                                   [kind, list](benchmark::State &state) { RegisterList(state, kind, list); })
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime()
          ->Iterations(bench::kWorldIterations);
  }
  return 0;
}();

}  // namespace

// What a boot costs: the host time of one whole boot on the built-in board (loading a fresh image
// included), and the throughput of the driver's block copy.
#include <benchmark/benchmark.h>

#include <vector>

#include "sim/boards/default_board.h"
#include "sim/world.h"

namespace {

void BM_BootBuiltInBoard(benchmark::State &state) {
  uint64_t virtual_ns = 0;
  for (auto _ : state) {
    sim::World world;
    sim::BuildDefaultBoard(world);
    sim::LoadedImage &image = world.loader().Load();
    benchmark::DoNotOptimize(image.Start());
    virtual_ns = world.clock().NowNs();
  }
  state.counters["virtual_us"] = double(virtual_ns) / 1000.0;
}
BENCHMARK(BM_BootBuiltInBoard)->Unit(benchmark::kMillisecond);

void BM_MemoryCopy(benchmark::State &state) {
  sim::World world;
  sim::LoadedImage &image = world.loader().Load();
  auto copy = image.Function<void *(*)(void *, const void *, uint64_t)>("MemoryCopy");
  std::vector<uint8_t> source(state.range(0), 0x5A), destination(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(copy(destination.data(), source.data(), source.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemoryCopy)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

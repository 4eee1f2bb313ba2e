// The driver's block primitives against the C library's, side by side in one run: MemoryCopy
// against memcpy, MemoryZero against memset with zero, MemoryCompare against memcmp over equal
// blocks (the whole length is compared), at 16 B, 256 B, 4 KiB and 64 KiB, with both blocks
// 64-byte aligned or both off by a few bytes. The driver's routines are the loaded image's own
// code, called by symbol: the host image's, and the shipping image's (tolvane.efi, built with the
// firmware compiler for size) when it was built.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "sim/loader/loader.h"
#include "sim/world.h"

namespace {

// The host image's routines are called in the host's convention; the shipping image's, which a
// PE32+ loader maps below 4 GiB, in the firmware's, directly.
template <bool kFirmware>
struct Convention;
template <>
struct Convention<false> {
  using Copy = void *(*)(void *, const void *, uint64_t);
  using Zero = void *(*)(void *, uint64_t);
  using Compare = int64_t (*)(const void *, const void *, uint64_t);
  static constexpr const char *kKind = "host";
  static std::string Path() { return sim::HostImagePath(); }
};
template <>
struct Convention<true> {
  using Copy = void *(__attribute__((ms_abi)) *)(void *, const void *, uint64_t);
  using Zero = void *(__attribute__((ms_abi)) *)(void *, uint64_t);
  using Compare = int64_t(__attribute__((ms_abi)) *)(const void *, const void *, uint64_t);
  static constexpr const char *kKind = "efi";
  static std::string Path() { return sim::EfiImagePath(); }
};

// Through pointers the compiler cannot see through, so the calls stay calls of the library.
void *(*volatile gLibraryCopy)(void *, const void *, size_t) = &std::memcpy;
void *(*volatile gLibrarySet)(void *, int, size_t) = &std::memset;
int (*volatile gLibraryCompare)(const void *, const void *, size_t) = &std::memcmp;

// One world per benchmark, holding the image whose code is measured. A world holding the
// shipping image traps the time-stamp counter, which the benchmark's clock reads only around
// each batch of iterations, and it is gone before the C library's benchmarks run.
struct Image {
  explicit Image(const std::string &path) : image(world.loader().Load(sim::LoadOptions{.path = path})) {}
  sim::World world;
  sim::LoadedImage &image;
};

constexpr size_t kSizes[] = {16, 256, 4096, 65536};
constexpr size_t kLargest = 65536;

struct Buffers {
  std::vector<uint8_t> storage = std::vector<uint8_t>(2 * (kLargest + 128));
  uint8_t *Aligned(size_t which) {
    auto base = reinterpret_cast<uintptr_t>(storage.data()) + which * (kLargest + 128);
    return reinterpret_cast<uint8_t *>((base + 63) & ~uintptr_t(63));
  }
  // Destination or left one byte off, source or right three bytes off a 64-byte boundary.
  uint8_t *Block(size_t which, bool aligned) { return Aligned(which) + (aligned ? 0 : which == 0 ? 1 : 3); }
};

std::string SizeName(size_t size) {
  return size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

void SetBytes(benchmark::State &state, size_t size) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

template <class Body>
void Register(const std::string &name, Body body) {
  benchmark::RegisterBenchmark(name.c_str(), body);
}

template <bool kFirmware>
void RegisterImage(size_t size, bool aligned, const std::string &tail, const std::string &label) {
  using C = Convention<kFirmware>;
  const std::string kind = C::kKind;
  const std::string in = "/" + kind + tail;
  Register("Primitive/MemoryCopy" + in, [=](benchmark::State &state) {
    Image image(C::Path());
    auto copy = image.image.Function<typename C::Copy>("MemoryCopy");
    Buffers b;
    for (auto _ : state) {
      copy(b.Block(0, aligned), b.Block(1, aligned), size);
      benchmark::ClobberMemory();
    }
    SetBytes(state, size);
  });
  Register("Primitive/MemoryZero" + in, [=](benchmark::State &state) {
    Image image(C::Path());
    auto zero = image.image.Function<typename C::Zero>("MemoryZero");
    Buffers b;
    for (auto _ : state) {
      zero(b.Block(0, aligned), size);
      benchmark::ClobberMemory();
    }
    SetBytes(state, size);
  });
  Register("Primitive/MemoryCompare" + in, [=](benchmark::State &state) {
    Image image(C::Path());
    auto compare = image.image.Function<typename C::Compare>("MemoryCompare");
    Buffers b;
    for (auto _ : state) benchmark::DoNotOptimize(compare(b.Block(0, aligned), b.Block(1, aligned), size));
    SetBytes(state, size);
  });
  bench::AddSpeedRatio("MemoryCopy / memcpy, " + kind + " image" + label, "Primitive/MemoryCopy" + in,
                       "Primitive/memcpy" + tail);
  bench::AddSpeedRatio("MemoryZero / memset, " + kind + " image" + label, "Primitive/MemoryZero" + in,
                       "Primitive/memset" + tail);
  bench::AddSpeedRatio("MemoryCompare / memcmp, " + kind + " image" + label, "Primitive/MemoryCompare" + in,
                       "Primitive/memcmp" + tail);
}

void RegisterAll() {
  for (size_t size : kSizes) {
    for (bool aligned : {true, false}) {
      const std::string tail = "/" + std::to_string(size) + (aligned ? "/aligned" : "/unaligned");
      const std::string label = ", " + SizeName(size) + (aligned ? ", aligned" : ", unaligned");

      Register("Primitive/memcpy" + tail, [=](benchmark::State &state) {
        Buffers b;
        for (auto _ : state) {
          gLibraryCopy(b.Block(0, aligned), b.Block(1, aligned), size);
          benchmark::ClobberMemory();
        }
        SetBytes(state, size);
      });
      Register("Primitive/memset" + tail, [=](benchmark::State &state) {
        Buffers b;
        for (auto _ : state) {
          gLibrarySet(b.Block(0, aligned), 0, size);
          benchmark::ClobberMemory();
        }
        SetBytes(state, size);
      });
      Register("Primitive/memcmp" + tail, [=](benchmark::State &state) {
        Buffers b;
        for (auto _ : state) benchmark::DoNotOptimize(gLibraryCompare(b.Block(0, aligned), b.Block(1, aligned), size));
        SetBytes(state, size);
      });

      RegisterImage<false>(size, aligned, tail, label);
      if (sim::ShippingImageBuilt()) RegisterImage<true>(size, aligned, tail, label);
    }
  }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace

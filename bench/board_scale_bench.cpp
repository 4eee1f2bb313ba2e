// What a boot costs as the board grows: generated boards of 100 to 65,536 PCI functions (the
// ide-sata board with plain functions added from bus 0 up; at 65,536 every function of every bus,
// the LPC bridge among them), each booted and then asked both PCI policies of every function, as
// the boot report does; and the same boards through `tolvane-sim boot`, the board file read, the
// boot run and its whole report written. Host time must grow with the functions, not their square.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "bench/bench_worlds.h"
#include "bench/ratios.h"
#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "sim/boards/board_file.h"
#include "sim/chipset/pcie_config_space.h"
#include "sim/firmware/pci_io.h"

namespace {

using bench::BoardEntry;

constexpr int64_t kSizes[] = {100, 1024, 4096, 16384, 65536};

// The ide-sata board with plain functions added at the free addresses, lowest first, until the
// configuration space holds `functions` (the board's own and the LPC bridge included).
const BoardEntry &GeneratedBoard(int64_t functions) {
  static std::map<int64_t, BoardEntry> boards;
  auto found = boards.find(functions);
  if (found != boards.end()) return found->second;
  BoardEntry board{"generated-" + std::to_string(functions), bench::ShippedBoard("ide-sata").config};
  sim::World probe;
  sim::AssembleBoard(probe, board.config);
  std::set<uint32_t> taken;
  for (const auto &[key, function] : probe.pcie().functions()) taken.insert(key);
  int64_t count = int64_t(taken.size());
  for (uint32_t key = 0; key < 0x10000 && count < functions; ++key) {
    if (taken.count(key) != 0) continue;
    sim::PciFunctionConfig function;
    function.address = sim::PcieConfigSpace::FromKey(key);
    function.name = "function " + std::to_string(count);
    function.vendor_id = 0x8086;
    function.device_id = uint16_t(0x1000 + key % 0x100);
    function.class_code = 0x020000;
    board.config.pci.push_back(function);
    ++count;
  }
  return boards.emplace(functions, std::move(board)).first->second;
}

// The board as a file for the tool, written once per size.
std::string GeneratedBoardFile(int64_t functions) {
  static std::map<int64_t, std::string> files;
  auto found = files.find(functions);
  if (found != files.end()) return found->second;
  const char *tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tolvane-bench-" +
                     std::to_string(getpid()) + "-" + std::to_string(functions) + ".toml";
  std::ofstream(path) << sim::WriteBoardFile(GeneratedBoard(functions).config);
  files[functions] = path;
  return path;
}

void RemoveBoardFiles() {
  for (int64_t functions : kSizes) {
    const char *tmpdir = std::getenv("TMPDIR");
    std::string path = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tolvane-bench-" +
                       std::to_string(getpid()) + "-" + std::to_string(functions) + ".toml";
    std::remove(path.c_str());
  }
}

// Board assembly, load, entry, both policies of every function, unload.
void BootAndPolicies(benchmark::State &state, sim::ImageKind kind) {
  const BoardEntry &board = GeneratedBoard(state.range(0));
  size_t functions = 0;
  for (auto _ : state) {
    double start = bench::HostSeconds();
    bench::BoardWorld world(board, kind);
    if (EFI_ERROR(world.Boot())) state.SkipWithError("the boot failed");
    auto *services = static_cast<CHIPSET_SERVICES_PROTOCOL *>(
        world.world->firmware().LocateProtocol(gChipsetServicesProtocolGuid));
    auto *pci_io = world.world->Find<sim::PciIoProtocols>();
    functions = world.world->pcie().functions().size();
    for (const auto &[key, function] : world.world->pcie().functions()) {
      sim::PciAddress address = sim::PcieConfigSpace::FromKey(key);
      BOOLEAN policy = FALSE;
      services->QueryPciControllerPolicy(pci_io != nullptr ? pci_io->HandleOf(address) : nullptr, &policy);
      policy = FALSE;
      services->QueryPciFunctionPolicy(0, address.bus, address.device, address.function, 0, 0, &policy);
      benchmark::DoNotOptimize(policy);
    }
    world.image->Unload();
    state.SetIterationTime(bench::HostSeconds() - start);
  }
  state.counters["functions"] = double(functions);
  state.counters["per_function"] = benchmark::Counter(double(functions), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

// `tolvane-sim boot` on the board file, its report to /dev/null.
void ToolBoot(benchmark::State &state, sim::ImageKind kind) {
  const std::string board = GeneratedBoardFile(state.range(0));
  const std::string image = sim::ImageKindName(kind);
  for (auto _ : state) {
    double start = bench::HostSeconds();
    pid_t child = fork();
    if (child == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      execl(TOLVANE_TOOL_PATH, TOLVANE_TOOL_PATH, "boot", "--image", image.c_str(), "--board", board.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    state.SetIterationTime(bench::HostSeconds() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tolvane-sim boot failed");
  }
  state.counters["per_function"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                                  benchmark::Counter::kInvert);
}

const int kRegistered = [] {
  std::atexit(RemoveBoardFiles);
  for (sim::ImageKind kind : bench::ImageKinds()) {
    const std::string image = sim::ImageKindName(kind);
    const std::string boot = "BoardScale/BootAndPolicies/" + image, tool = "BoardScale/ToolBoot/" + image;
    for (const std::string &name : {boot, tool}) {
      // The large boards once: a boot of 65,536 functions through the tool takes seconds.
      for (int64_t size : kSizes)
        benchmark::RegisterBenchmark(name.c_str(), [name, boot, kind](benchmark::State &state) {
          if (name == boot)
            BootAndPolicies(state, kind);
          else
            ToolBoot(state, kind);
        })
            ->Arg(size)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(size >= 16384 ? 1 : 3);
      bench::AddSpeedRatio(name + ": 65,536 functions over 1,024 (64 when linear)", name + "/1024", name + "/65536");
    }
  }
  return 0;
}();

}  // namespace

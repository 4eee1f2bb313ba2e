// Every service of the chipset services table on the booted built-in board, on both images: host
// time, hardware accesses and virtual time per call.
#include <benchmark/benchmark.h>

#include <functional>

#include "bench/bench_worlds.h"
#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/irq_routing.h"
#include "sim/firmware/pci_io.h"

namespace {

using bench::BoardWorld;

struct Service {
  const char *name;
  // One call as a platform driver makes it; blocks handed out are freed as the caller would.
  std::function<EFI_STATUS(sim::World &, CHIPSET_SERVICES_PROTOCOL &)> call;
};

void FreeBlock(sim::World &world, void *block) {
  if (block != nullptr) world.firmware().boot_services()->FreePool(block);
}

const Service kServices[] = {
    {"SataPortReset", [](sim::World &, CHIPSET_SERVICES_PROTOCOL &s) { return s.SataPortReset(1); }},
    {"ProgramSubsystemId",
     [](sim::World &, CHIPSET_SERVICES_PROTOCOL &s) { return s.ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086); }},
    {"QueryPciControllerPolicy",
     [](sim::World &world, CHIPSET_SERVICES_PROTOCOL &s) {
       auto *pci_io = world.Find<sim::PciIoProtocols>();
       BOOLEAN policy = FALSE;
       return s.QueryPciControllerPolicy(pci_io != nullptr ? pci_io->HandleOf(sim::PciAddress{0, 19, 0}) : nullptr,
                                         &policy);
     }},
    {"QueryPciFunctionPolicy",
     [](sim::World &, CHIPSET_SERVICES_PROTOCOL &s) {
       BOOLEAN policy = FALSE;
       return s.QueryPciFunctionPolicy(0, 1, 0, 0, 0, 0, &policy);
     }},
    {"GetIrqRoutingInformation",
     [](sim::World &world, CHIPSET_SERVICES_PROTOCOL &s) {
       VOID *table4 = nullptr, *table2 = nullptr, *table1 = nullptr;
       UINT8 count4 = 0, count2 = 0, count1 = 0;
       IRQ_ROUTING_RECORD *record = nullptr;
       EFI_STATUS status = s.GetIrqRoutingInformation(&table4, &count4, &table2, &count2, &table1, &count1, &record);
       if (record != nullptr) {
         FreeBlock(world, record->Table);
         FreeBlock(world, record);
       }
       return status;
     }},
    {"GetFlashRegionTable",
     [](sim::World &, CHIPSET_SERVICES_PROTOCOL &s) {
       VOID *table = nullptr, *block = nullptr;
       UINT64 count = 0;
       return s.GetFlashRegionTable(&table, &count, &block);
     }},
    {"BuildFlashRegionList",
     [](sim::World &world, CHIPSET_SERVICES_PROTOCOL &s) {
       VOID *list = nullptr;
       UINT8 count = 0;
       EFI_STATUS status = s.BuildFlashRegionList(&list, &count);
       FreeBlock(world, list);
       return status;
     }},
};

void CallService(benchmark::State &state, const Service &service, sim::ImageKind kind) {
  BoardWorld world(bench::BuiltInBoard(), kind);
  world.Boot();
  auto *services = static_cast<CHIPSET_SERVICES_PROTOCOL *>(
      world.world->firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  sim::Trace &trace = world.world->trace();
  uint64_t accesses = 0, virtual_ns = 0, calls = 0;
  for (auto _ : state) {
    uint64_t before_accesses = trace.access_count(), before_ns = world.world->clock().NowNs();
    if (service.call(*world.world, *services) != EFI_SUCCESS) state.SkipWithError("the service failed");
    accesses += trace.access_count() - before_accesses;
    virtual_ns += world.world->clock().NowNs() - before_ns;
    // The trace of millions of calls is not kept: it is dropped now and then, outside the time.
    if (++calls % 4096 == 0) {
      state.PauseTiming();
      trace.Clear();
      state.ResumeTiming();
    }
  }
  state.counters["accesses"] = double(accesses) / double(calls ? calls : 1);
  state.counters["virtual_us"] = double(virtual_ns) / 1000.0 / double(calls ? calls : 1);
}

const int kRegistered = [] {
  for (sim::ImageKind kind : bench::ImageKinds()) {
    for (const Service &service : kServices) {
      std::string name = std::string("Service/") + service.name + "/" + sim::ImageKindName(kind);
      auto *b = benchmark::RegisterBenchmark(name.c_str(), [&service, kind](benchmark::State &state) {
        CallService(state, service, kind);
      });
      // Each call appends three records to the boot script: the script's growth is measured on its
      // own (BootScript/...), here it is kept to a realistic length.
      if (std::string(service.name) == "ProgramSubsystemId") b->Iterations(2000);
    }
  }
  return 0;
}();

}  // namespace

// Boot report: each chipset service called once on the booted board, its result decoded. Blocks
// the services hand out are freed again, as a caller would.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "sim/chipset/pci_function.h"
#include "sim/firmware/pci_io.h"
#include "sim/world.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/services.h"

namespace tool {

namespace {

using nlohmann::json;

// The parse result is dereferenced without a test, so the words must form a call that
// ParseServiceCall accepts. A service name it does not know would leave the optional empty.
json Call(sim::World &world, std::vector<std::string> words) {
  std::string error;
  return CallService(world, *ParseServiceCall(words, error));
}

// An empty byte text becomes a visible word, so a label in the report is not left with nothing
// after it.
std::string Bytes(const std::string &bytes) { return bytes.empty() ? "(none)" : bytes; }

// The policy flag, or the status when the service did not succeed.
json PolicyOf(const json &call) {
  // A call that was not made has a reason instead of a status, so this test comes before the
  // status is read. The flag, the status and the reason must all be strings, because
  // RenderServices reads the result with get<std::string>().
  if (!call["called"].get<bool>()) return call["reason"];
  return call["status"] == "EFI_SUCCESS" ? call["results"]["policy"] : call["status"];
}

json CollectServices(Session &session) {
  sim::World &world = session.world;
  if (world.firmware().LocateProtocol(gChipsetServicesProtocolGuid) == nullptr)
    return Keyed({{"installed", false}}, {"flash_region_table", "flash_region_list", "irq_routing", "policies",
                                          "sata_port_reset", "pool_blocks_left"});
  size_t pool_before = world.firmware().memory().LivePool(session.image.name()).size();
  json facts = {{"installed", true}};
  for (const auto &[service, key] : {std::pair<const char *, const char *>{"flash-region-table", "flash_region_table"},
                                     {"flash-region-list", "flash_region_list"}, {"irq-routing", "irq_routing"}}) {
    json call = Call(world, {service});
    call["trace"] = nullptr;
    call["spans"] = nullptr;
    facts[key] = call;
  }

  auto *pci_io = world.Find<sim::PciIoProtocols>();
  json policies = json::array();
  for (const auto &[key, function] : world.pcie().functions()) {
    sim::PciAddress address = sim::PcieConfigSpace::FromKey(key);
    json row = {{"address", address.ToString()},
                {"name", function->name()},
                {"vendor_id", Hex(function->vendor_id(), 4)},
                {"device_id", Hex(function->device_id(), 4)},
                {"class", Hex(function->Get(sim::kPciSubClass, 2), 4)}};
    bool has_handle = pci_io != nullptr && pci_io->HandleOf(address) != nullptr;
    row["controller"] = has_handle ? PolicyOf(Call(world, {"pci-controller-policy", address.ToString()})) : json(nullptr);
    row["function"] = PolicyOf(Call(world, {"pci-function-policy", address.ToString()}));
    policies.push_back(row);
  }
  facts["policies"] = policies;
  facts["sata_port_reset"] = Call(world, {"sata-port-reset", "0"});
  size_t pool_after = world.firmware().memory().LivePool(session.image.name()).size();
  facts["pool_blocks_left"] = static_cast<long long>(pool_after) - static_cast<long long>(pool_before);
  return facts;
}

// The slot, the status and the region count are read before the status is tested, so a failed call
// must still carry results with a count.
void RenderRegions(std::ostream &out, const json &call, const char *title) {
  out << "  slot " << call["slot"].get<int>() << " " << title << ": " << call["status"].get<std::string>() << ", "
      << call["results"]["count"].get<unsigned>() << " regions\n";
  if (call["status"] != "EFI_SUCCESS") return;
  for (const json &region : call["results"]["regions"])
    out << "    " << region["base"].get<std::string>() << " + " << region["length"].get<std::string>() << "\n";
  // The block is optional in the results, so one renderer serves both region services.
  if (call["results"].contains("block")) out << "    block: " << Bytes(call["results"]["block"]) << "\n";
}

void RenderIrqRouting(std::ostream &out, const json &call) {
  const json &r = call["results"];
  out << "  slot 11 GetIrqRoutingInformation: " << call["status"].get<std::string>() << "\n";
  for (const auto &[key, size] : {std::pair<const char *, const char *>{"table4", "4"}, {"table2", "2"}, {"table1", "1"}})
    out << "    " << size << "-byte table, " << r[key]["count"].get<unsigned>()
        << " entries: " << Bytes(r[key]["bytes"]) << "\n";
  if (Has(r, "record_unreadable"))
    out << "    the routing record at " << r["record_unreadable"].get<std::string>()
        << " lies outside simulated memory\n";
  if (!Has(r, "pir")) return;
  const json &p = r["pir"];
  out << "    \"" << p["signature"].get<std::string>() << "\" version " << p["version"].get<std::string>()
      << ", table size " << p["table_size"].get<unsigned>() << ", router " << p["router"].get<std::string>()
      << ", exclusive IRQs " << p["exclusive_irqs"].get<std::string>() << ", compatible router "
      << p["compatible_router"].get<std::string>() << ", miniport " << p["miniport"].get<std::string>()
      << ", checksum " << p["checksum"].get<unsigned>() << "\n";
  out << "    " << r["slots"].size() << " slot entries:\n";
  for (const json &slot : r["slots"]) {
    char line[160];
    int n = std::snprintf(line, sizeof line, "      bus %d device %2d slot %d:", slot["bus"].get<int>(),
                          slot["device"].get<int>(), slot["slot"].get<int>());
    for (const auto &[pin, route] : slot["pins"].items())
      if (!route.is_null())
        n += std::snprintf(line + n, sizeof line - size_t(n), " %s link %s IRQs %s", pin.c_str(),
                         route["link"].get<std::string>().c_str(), route["irqs"].get<std::string>().c_str());
    out << line << "\n";
  }
  out << "    platform data: " << Bytes(r["platform_data"]) << "\n";
}

// Accesses and stalls arrive in two separate lists. Both are turned into pairs of time and text,
// then merged by sorting on the time.
void RenderSataReset(std::ostream &out, const json &call) {
  out << "  slot 1 SataPortReset(0): " << call["status"].get<std::string>() << " in "
      << Us(call["duration_ns"]) << "\n";
  // Accesses and stalls in the order they happened.
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const json &a : call["trace"]) {
    char line[160];
    std::string kind = a["kind"].get<std::string>() + std::to_string(a["width"].get<int>());
    std::snprintf(line, sizeof line, "%-8s %s = %s  %s", kind.c_str(), a["address"].get<std::string>().c_str(),
                  a["value"].get<std::string>().c_str(), a["register"].get<std::string>().c_str());
    lines.emplace_back(a["time_ns"], line);
  }
  // Spans of other categories are left out. The stalls are appended after all the accesses, which
  // decides the order of equal times in the sort below.
  for (const json &span : call["spans"])
    if (span["category"] == "stall") lines.emplace_back(span["start_ns"], span["name"]);
  // Only the times are compared, so the sort has to be stable: an access and a stall that both
  // start at 500 ns keep the access first.
  std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[time, text] : lines) {
    char stamp[40];
    // The padding counts bytes, not columns. A time with a µ in it fills 13 bytes but 12 columns.
    std::snprintf(stamp, sizeof stamp, "+%-13s", Us(time).c_str());  // µ takes two bytes
    out << "    " << stamp << " " << text << "\n";
  }
}

// Prints the sections in a fixed order from the facts alone, without the world, so each key read
// here must be set by CollectServices.
void RenderServices(std::ostream &out, const json &facts, const Style &) {
  if (!facts["installed"].get<bool>()) {
    out << "  the chipset services protocol is not installed\n";
    return;
  }
  RenderRegions(out, facts["flash_region_table"], "GetFlashRegionTable");
  RenderRegions(out, facts["flash_region_list"], "BuildFlashRegionList");
  RenderIrqRouting(out, facts["irq_routing"]);
  out << "  slots 6 and 9, QueryPciControllerPolicy and QueryPciFunctionPolicy (flag passed in FALSE):\n";
  for (const json &row : facts["policies"]) {
    out << "    " << row["address"].get<std::string>() << " " << row["name"].get<std::string>() << " "
        << row["vendor_id"].get<std::string>() << ":" << row["device_id"].get<std::string>() << " class "
        << row["class"].get<std::string>() << ": controller "
        << (row["controller"].is_null() ? "(no PCI I/O handle)" : row["controller"].get<std::string>())
        << ", function " << row["function"].get<std::string>() << "\n";
  }
  RenderSataReset(out, facts["sata_port_reset"]);
  out << "  pool blocks the services left after they were freed: " << facts["pool_blocks_left"].get<long long>()
      << "\n";
}

const SectionRegistrar kServices(30, "Chipset services", "chipset_services", &CollectServices, &RenderServices);

}  // namespace

}  // namespace tool

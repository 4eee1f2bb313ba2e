#include "tools/services.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/flash_regions.h"
#include "platform/protocols/irq_routing.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/number_text.h"
#include "sim/guest_memory.h"
#include "tools/json_keys.h"

namespace tool {

namespace {

using nlohmann::json;

// Writes value only on success, so on failure the caller's variable keeps what it held.
bool Number(const std::string &text, uint64_t max, uint64_t &value) {
  std::optional<uint64_t> parsed = sim::ParseUnsigned(text, max);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// A BOOLEAN is a whole byte, so the driver can store something other than 0 or 1. Such a value is
// shown in hex instead of being folded into TRUE.
std::string Flag(BOOLEAN value) { return value == TRUE ? "TRUE" : value == FALSE ? "FALSE" : Hex(value, 2); }

// Bytes the driver handed out, shown only where they lie in simulated memory.
std::string Bytes(sim::World &world, const void *data, size_t size) {
  // Null gives an empty string, while a non-null pointer outside simulated memory gives a message
  // with its address, so the two stay distinguishable in the report.
  if (data == nullptr) return "";
  if (!sim::InGuestMemory(world, data, size))
    return "(" + std::to_string(size) + " bytes at " + Hex(reinterpret_cast<uint64_t>(data), 8) +
           ", outside simulated memory)";
  return HexBytes(static_cast<const uint8_t *>(data), size);
}

// Returns the script's used length, or 0 when there is no database, token or readable state
// record. CallService takes it before and after a call to see how much the script grew.
uint32_t ScriptLength(sim::World &world) {
  const auto *pcd = world.Find<sim::PcdDatabase>();
  if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE)) return 0;
  uint64_t address = pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE);
  const auto *state = sim::GuestObject<const BootScriptState>(world, address);
  return state != nullptr ? state->UsedLength : 0;
}

// Returns a block that the driver allocated through the simulated boot services. Null is accepted,
// so callers can pass an output pointer that the service never set.
void FreeBlock(sim::World &world, void *block) {
  if (block != nullptr) world.firmware().boot_services()->FreePool(block);
}

// Reads either of two entry layouts: wide selects FLASH_REGION, otherwise FLASH_REGION32. Both are
// widened to 64 bits, so the output has one form.
json Regions(sim::World &world, const void *table, uint64_t count, bool wide) {
  json regions = json::array();
  uint64_t entry = wide ? sizeof(FLASH_REGION) : sizeof(FLASH_REGION32);
  // The count comes from the driver and is checked against the bytes left in simulated memory.
  // Dividing those bytes avoids the overflow that multiplying a huge count could cause: with
  // 16-byte entries and 64 bytes left, a count of 5 is refused. A refused table yields an empty
  // list.
  if (table == nullptr || count > sim::GuestBytesFrom(world, reinterpret_cast<uint64_t>(table)) / entry) return regions;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t base = wide ? static_cast<const FLASH_REGION *>(table)[i].Base : static_cast<const FLASH_REGION32 *>(table)[i].Base;
    uint64_t length = wide ? static_cast<const FLASH_REGION *>(table)[i].Length
                           : static_cast<const FLASH_REGION32 *>(table)[i].Length;
    regions.push_back({{"base", Hex(base, 8)}, {"length", Hex(length)}, {"length_bytes", length}});
  }
  return regions;
}

json IrqRouting(sim::World &world, CHIPSET_SERVICES_PROTOCOL &services, EFI_STATUS &status) {
  VOID *table4 = nullptr, *table2 = nullptr, *table1 = nullptr;
  UINT8 count4 = 0, count2 = 0, count1 = 0;
  IRQ_ROUTING_RECORD *record = nullptr;
  status = services.GetIrqRoutingInformation(&table4, &count4, &table2, &count2, &table1, &count1, &record);
  json results = {{"table4", {{"count", count4}, {"bytes", Bytes(world, table4, count4 * 4u)}}},
                  {"table2", {{"count", count2}, {"bytes", Bytes(world, table2, count2 * 2u)}}},
                  {"table1", {{"count", count1}, {"bytes", Bytes(world, table1, count1)}}},
                  {"record_unreadable", nullptr},
                  {"pir", nullptr},
                  {"slots", nullptr},
                  {"platform_data", nullptr}};
  if (status != EFI_SUCCESS || record == nullptr) return results;
  if (sim::GuestObject(world, record) == nullptr || !sim::InGuestMemory(world, record->Table, sizeof(PIR_TABLE_HEADER)) ||
      record->SlotCount > sim::GuestBytesFrom(world, reinterpret_cast<uint64_t>(record->SlotEntries)) / PIR_SLOT_ENTRY_SIZE) {
    results["record_unreadable"] = Hex(reinterpret_cast<uint64_t>(record), 8);
    return results;
  }
  PIR_TABLE_HEADER header;
  std::memcpy(&header, record->Table, sizeof header);
  results["pir"] = {{"signature", std::string(reinterpret_cast<const char *>(&header.Signature), 4)},
                    {"version", Hex(header.Version, 4)},
                    {"table_size", header.TableSize},
                    {"router", std::to_string(header.RouterBus) + ":" + std::to_string(header.RouterDevFunc >> 3) +
                                   "." + std::to_string(header.RouterDevFunc & 7)},
                    {"exclusive_irqs", Hex(header.ExclusiveIrqs, 4)},
                    {"compatible_router", Hex(header.CompatibleVendorId, 4) + ":" + Hex(header.CompatibleDeviceId, 4)},
                    {"miniport", Hex(header.MiniportData)},
                    {"checksum", header.Checksum}};
  json slots = json::array();
  const auto *entries = static_cast<const uint8_t *>(record->SlotEntries);
  for (UINT64 i = 0; i < record->SlotCount; ++i) {
    const uint8_t *e = entries + i * PIR_SLOT_ENTRY_SIZE;
    json pins = json::object();
    for (int pin = 0; pin < 4; ++pin) {
      uint8_t link = e[2 + pin * 3];
      std::string name = std::string("INT") + char('A' + pin) + "#";
      if (link == 0) {
        pins[name] = nullptr;
        continue;
      }
      pins[name] = {{"link", Hex(link, 2)},
                                                          {"irqs", Hex(uint16_t(e[3 + pin * 3] | e[4 + pin * 3] << 8), 4)}};
    }
    slots.push_back({{"bus", e[0]}, {"device", e[1] >> 3}, {"slot", e[14]}, {"pins", pins}});
  }
  results["slots"] = slots;
  results["platform_data"] = Bytes(world, record->PlatformData, 8);
  FreeBlock(world, record->Table);
  FreeBlock(world, record);
  return results;
}

}  // namespace

// The table is built on the first call and then lives until the program ends, so pointers to its
// entries stay valid. Slots count from 1, and an empty usage text marks a service without
// arguments.
const std::vector<ServiceInfo> &ServiceTable() {
  static const std::vector<ServiceInfo> table = {
      {"sata-port-reset", 1, "SataPortReset", "PORT"},
      {"program-subsystem-id", 5, "ProgramSubsystemId", "BUS DEVICE FUNCTION VENDOR-ID DEVICE-ID SUBSYSTEM-IDS"},
      {"pci-controller-policy", 6, "QueryPciControllerPolicy", "BUS:DEVICE.FUNCTION"},
      {"pci-function-policy", 9, "QueryPciFunctionPolicy", "BUS:DEVICE.FUNCTION"},
      {"irq-routing", 11, "GetIrqRoutingInformation", ""},
      {"flash-region-table", 12, "GetFlashRegionTable", ""},
      {"flash-region-list", 13, "BuildFlashRegionList", ""},
  };
  return table;
}

// Splits at whitespace, and runs of it count as one separator. There is no quoting, and blank text
// gives an empty list, which ParseServiceCall reports as an error.
std::vector<std::string> SplitWords(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// On failure returns nothing and explains why in error; on success error is left alone. Numbers
// land in call.numbers in the order given, while a PCI address goes to call.bdf.
std::optional<ServiceCall> ParseServiceCall(const std::vector<std::string> &words, std::string &error) {
  if (words.empty()) {
    error = "no service named";
    return std::nullopt;
  }
  const ServiceInfo *info = nullptr;
  for (const ServiceInfo &s : ServiceTable())
    if (words[0] == s.name) info = &s;
  if (info == nullptr) {
    // The message lists every known name from the table, so a new service appears in it without a
    // change here.
    error = "unknown service \"" + words[0] + "\"; the services are";
    for (const ServiceInfo &s : ServiceTable()) error += std::string(" ") + s.name;
    return std::nullopt;
  }
  ServiceCall call{words[0], {}, {}};
  std::vector<std::string> args(words.begin() + 1, words.end());
  std::string usage = std::string(info->name) + (*info->usage ? std::string(" ") + info->usage : "");
  // Checks the argument count and writes the error itself, so callers only have to return. It must
  // run before args is indexed in the branches below.
  auto arity = [&](size_t n) {
    if (args.size() == n) return true;
    error = info->name + std::string(" takes ") + (n == 0 ? "no arguments" : n == 1 ? "1 argument" : std::to_string(n) + " arguments") +
            ", " + std::to_string(args.size()) + " given: " + usage;
    return false;
  };
  if (call.name == "sata-port-reset") {
    uint64_t port = 0;
    if (!arity(1)) return std::nullopt;
    // The port may be any 64-bit number. No limit on real ports is applied here, so the driver's
    // own handling of an odd port can be exercised.
    if (!Number(args[0], UINT64_MAX, port)) {
      error = "PORT \"" + args[0] + "\" is not a number from 0 to " + Hex(UINT64_MAX);
      return std::nullopt;
    }
    call.numbers = {port};
  } else if (call.name == "program-subsystem-id") {
    if (!arity(6)) return std::nullopt;
    static const char *kNames[] = {"BUS", "DEVICE", "FUNCTION", "VENDOR-ID", "DEVICE-ID", "SUBSYSTEM-IDS"};
    // The limits equal the widths that CallService casts these values to, so no cast can drop
    // bits. A BUS of 0x100 is rejected here instead of silently becoming 0.
    static const uint64_t kMax[] = {0xFF, 0xFF, 0xFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF};
    for (size_t i = 0; i < 6; ++i) {
      uint64_t value = 0;
      if (!Number(args[i], kMax[i], value)) {
        error = std::string(kNames[i]) + " \"" + args[i] + "\" is not a number from 0 to " + Hex(kMax[i]);
        return std::nullopt;
      }
      call.numbers.push_back(value);
    }
  } else if (call.name == "pci-controller-policy" || call.name == "pci-function-policy") {
    if (!arity(1)) return std::nullopt;
    // The parsed address goes into bdf and numbers stays empty; CallService adds its text to the
    // argument list itself.
    if (std::optional<sim::PciAddress> bdf = sim::ParsePciAddress(args[0])) {
      call.bdf = *bdf;
    } else {
      error = "\"" + args[0] + "\" is not BUS:DEVICE.FUNCTION, like 0:19.0";
      return std::nullopt;
    }
  } else if (!arity(0)) {
    // The remaining services take no arguments, so anything after the name is an error.
    return std::nullopt;
  }
  return call;
}

void CheckBoardServices(sim::BoardFileResult &result) {
  if (!result.config) return;
  for (auto [key, calls] : {std::pair{"s3.before_lock", result.config->before_lock},
                            std::pair{"s3.after_lock", result.config->after_lock}}) {
    for (size_t i = 0; i < calls.size(); ++i) {
      std::string error;
      std::optional<ServiceCall> call = ParseServiceCall(SplitWords(calls[i]), error);
      // In SMM only the service that records its writes runs: the others need boot services, which
      // SMM code must not call once its entry has returned.
      if (call && std::string(key) == "s3.after_lock" && call->name != "program-subsystem-id")
        error = "only program-subsystem-id is called in SMM after lock; " + call->name + " needs boot services";
      if (!error.empty())
        result.AddProblem(key, "entry " + std::to_string(i) + ", \"" + calls[i] + "\": " + error);
    }
  }
}

json CallService(sim::World &world, const ServiceCall &call) {
  const ServiceInfo *info = nullptr;
  for (const ServiceInfo &s : ServiceTable())
    if (call.name == s.name) info = &s;
  json facts = {{"service", call.name}, {"slot", info->slot}, {"member", info->member}, {"called", false},
                {"reason", nullptr}, {"arguments", nullptr}, {"status", nullptr}, {"duration_ns", nullptr},
                {"results", nullptr}, {"boot_script_bytes_added", nullptr}, {"trace", nullptr}, {"spans", nullptr}};
  auto *services =
      static_cast<CHIPSET_SERVICES_PROTOCOL *>(world.firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  if (services != nullptr && sim::GuestObject(world, services) == nullptr) {
    facts["called"] = false;
    facts["reason"] = "the chipset services table at " + Hex(reinterpret_cast<uint64_t>(services), 8) +
                      " lies outside simulated memory";
    return facts;
  }
  auto **slots = services != nullptr ? reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(services) + 8) : nullptr;
  if (services == nullptr || slots[info->slot - 1] == nullptr) {
    facts["called"] = false;
    facts["reason"] = services == nullptr ? "the chipset services protocol is not installed"
                                          : "slot " + std::to_string(info->slot) + " of the table is empty";
    return facts;
  }
  if (!sim::InGuestCode(world, slots[info->slot - 1])) {
    facts["called"] = false;
    facts["reason"] = "slot " + std::to_string(info->slot) + " points at " +
                      Hex(reinterpret_cast<uint64_t>(slots[info->slot - 1]), 8) + ", outside the driver's code";
    return facts;
  }

  // A table an SMM image published: its slots lie in SMRAM, which the tool outside SMM cannot run.
  if (!sim::MayCallProtocolMember(world, slots[info->slot - 1],
                                  "slot " + std::to_string(info->slot) + " of the chipset services table")) {
    facts["called"] = false;
    facts["reason"] = "slot " + std::to_string(info->slot) + " points at " +
                      Hex(reinterpret_cast<uint64_t>(slots[info->slot - 1]), 8) + ", in SMRAM";
    return facts;
  }

  size_t mark = world.trace().Mark(), span_mark = world.trace().SpanMark();
  uint32_t script_before = ScriptLength(world);
  uint64_t start = world.clock().NowNs();
  EFI_STATUS status = EFI_SUCCESS;
  json arguments = json::array(), results = json::object();
  if (call.name == "program-subsystem-id") {
    const auto &n = call.numbers;
    arguments = {std::to_string(n[0]), std::to_string(n[1]), std::to_string(n[2]), Hex(n[3], 4), Hex(n[4], 4),
                 Hex(n[5], 8)};
  } else {
    for (uint64_t n : call.numbers) arguments.push_back(std::to_string(n));
  }

  if (call.name == "sata-port-reset") {
    status = services->SataPortReset(call.numbers[0]);
  } else if (call.name == "program-subsystem-id") {
    const auto &n = call.numbers;
    status = services->ProgramSubsystemId(uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]), uint16_t(n[3]),
                                          uint16_t(n[4]), uint32_t(n[5]));
    // A device or function outside its field names no function: reading the register its bits
    // would alias shows another function's.
    sim::PciAddress address{uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2])};
    results["subsystem_ids_now"] =
        n[1] <= 31 && n[2] <= 7 ? json(Hex(world.bus().Peek(sim::PcieConfigSpace::AddressOf(address, 0x2C), 4), 8))
                                : json(nullptr);
  } else if (call.name == "pci-controller-policy") {
    arguments.push_back(call.bdf.ToString());
    auto *pci_io = world.Find<sim::PciIoProtocols>();
    EFI_HANDLE handle = pci_io != nullptr ? pci_io->HandleOf(call.bdf) : nullptr;
    results["handle"] = handle != nullptr ? json(Hex(reinterpret_cast<uint64_t>(handle))) : json(nullptr);
    BOOLEAN policy = FALSE;
    status = services->QueryPciControllerPolicy(handle, &policy);
    results["policy"] = Flag(policy);
  } else if (call.name == "pci-function-policy") {
    arguments.push_back(call.bdf.ToString());
    BOOLEAN policy = FALSE;
    status = services->QueryPciFunctionPolicy(0, call.bdf.bus, call.bdf.device, call.bdf.function, 0, 0, &policy);
    results["policy_in"] = "FALSE";
    results["policy"] = Flag(policy);
  } else if (call.name == "irq-routing") {
    results = IrqRouting(world, *services, status);
  } else if (call.name == "flash-region-table") {
    VOID *table = nullptr, *block = nullptr;
    UINT64 count = 0;
    status = services->GetFlashRegionTable(&table, &count, &block);
    results = {{"count", count}, {"regions", Regions(world, table, count, true)}, {"block", Bytes(world, block, 16)}};
  } else if (call.name == "flash-region-list") {
    VOID *list = nullptr;
    UINT8 count = 0;
    status = services->BuildFlashRegionList(&list, &count);
    results = {{"count", count}, {"regions", Regions(world, list, count, false)}};
    FreeBlock(world, list);
  }
  uint64_t end = world.clock().NowNs();

  json trace = json::array();
  for (const sim::Access &a : world.trace().Since(mark))
    trace.push_back({{"time_ns", a.time_ns - start}, {"kind", a.IsRead() ? "read" : "write"}, {"width", 8 * a.width},
                     {"address", Hex(a.address, a.space == sim::AddressSpace::kIo ? 4 : 8)},
                     {"value", Hex(a.value, 2 * a.width)}, {"device", a.device}, {"register", a.reg}});
  json stalls = json::array();
  for (const sim::TimeSpan &s : world.trace().SpansSince(span_mark))
    stalls.push_back({{"name", s.name}, {"category", s.category}, {"start_ns", s.start_ns - start},
                      {"duration_ns", s.end_ns - s.start_ns}});
  uint32_t script_after = ScriptLength(world);
  facts["called"] = true;
  facts["arguments"] = arguments;
  facts["status"] = StatusName(status);
  facts["duration_ns"] = end - start;
  facts["results"] = results;
  facts["boot_script_bytes_added"] = script_after >= script_before ? script_after - script_before : 0;
  facts["trace"] = trace;
  facts["spans"] = stalls;
  return facts;
}

void RenderServiceCall(std::ostream &out, const json &facts, const Style &style) {
  std::string title = "slot " + std::to_string(facts["slot"].get<int>()) + " " + facts["member"].get<std::string>();
  if (!facts["called"].get<bool>()) {
    out << "  " << title << ": " << style(Style::kBad, "not called") << ", " << facts["reason"].get<std::string>()
        << "\n";
    return;
  }
  std::string args;
  for (const json &a : facts["arguments"]) args += (args.empty() ? "" : ", ") + a.get<std::string>();
  std::string status = facts["status"];
  out << "  " << title << "(" << args << ") returned " << style(status == "EFI_SUCCESS" ? Style::kGood : Style::kBad, status)
      << " in " << Us(facts["duration_ns"]) << "\n";

  const json &r = facts["results"];
  TextTable table("    ");
  if (r.contains("policy")) {
    if (r.contains("handle")) table.Row({"controller handle", r["handle"].is_null() ? "none (no PCI I/O handle at that address; called with null)" : r["handle"].get<std::string>()});
    if (r.contains("policy_in")) table.Row({"flag passed in", r["policy_in"]});
    table.Row({"flag", r["policy"]});
  }
  if (r.contains("subsystem_ids_now"))
    table.Row({"subsystem IDs register now",
               r["subsystem_ids_now"].is_null()
                   ? "none read: " + facts["arguments"][0].get<std::string>() + ":" + facts["arguments"][1].get<std::string>() + "." + facts["arguments"][2].get<std::string>() +
                         " is no PCI device and function (devices 0 to 31, functions 0 to 7)"
                   : r["subsystem_ids_now"].get<std::string>()});
  if (r.contains("regions")) {
    for (const json &region : r["regions"])
      table.Row({region["base"], "+ " + region["length"].get<std::string>(), Size(region["length_bytes"])});
    if (r.contains("block")) table.Row({"block", r["block"]});
  }
  if (r.contains("table4")) {
    for (const char *key : {"table4", "table2", "table1"})
      table.Row({std::string(key == std::string("table4") ? "4" : key == std::string("table2") ? "2" : "1") +
                     "-byte table",
                 std::to_string(r[key]["count"].get<int>()) + " entries", r[key]["bytes"]});
  }
  table.Print(out);
  if (Has(r, "record_unreadable"))
    out << "    the routing record at " << r["record_unreadable"].get<std::string>()
        << " lies outside simulated memory\n";
  if (Has(r, "pir")) {
    const json &p = r["pir"];
    out << "    \"" << p["signature"].get<std::string>() << "\" version " << p["version"].get<std::string>()
        << ", router " << p["router"].get<std::string>() << ", exclusive IRQs " << p["exclusive_irqs"].get<std::string>()
        << ", compatible router " << p["compatible_router"].get<std::string>() << "\n";
    TextTable slots("      ");
    for (const json &slot : r["slots"]) {
      std::string pins;
      for (const auto &[pin, route] : slot["pins"].items())
        if (!route.is_null())
          pins += (pins.empty() ? "" : "  ") + pin + " " + route["link"].get<std::string>() + " IRQs " +
                route["irqs"].get<std::string>();
      slots.Row({"bus " + std::to_string(slot["bus"].get<int>()), "device " + std::to_string(slot["device"].get<int>()),
                 "slot " + std::to_string(slot["slot"].get<int>()), pins});
    }
    slots.Print(out);
    out << "    platform data: " << r["platform_data"].get<std::string>() << "\n";
  }
  if (facts["boot_script_bytes_added"].get<uint32_t>() != 0)
    out << "    the boot script grew by " << facts["boot_script_bytes_added"].get<uint32_t>() << " bytes\n";

  // Accesses and spans in the order they happened, relative to the call.
  std::vector<std::pair<uint64_t, std::vector<std::string>>> lines;
  for (const json &a : facts["trace"]) {
    std::string name = a["device"].get<std::string>();
    if (!a["register"].get<std::string>().empty()) name += " " + a["register"].get<std::string>();
    lines.push_back({a["time_ns"], {"+" + Us(a["time_ns"]), a["kind"].get<std::string>() + std::to_string(a["width"].get<int>()),
                                    a["address"], a["value"], style(Style::kDim, name)}});
  }
  for (const json &s : facts["spans"])
    lines.push_back({s["start_ns"], {"+" + Us(s["start_ns"]), style(Style::kWarn, s["name"].get<std::string>()),
                                     Duration(s["duration_ns"]), "", ""}});
  std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  out << "  access trace of the call (" << facts["trace"].size() << " accesses):\n";
  TextTable trace("    ");
  trace.AlignRight(0);
  for (auto &line : lines) trace.Row(line.second);
  trace.Print(out);
}

}  // namespace tool

// Boot report: each chipset service called once on the booted board, its result decoded. Blocks
// the services hand out are freed again, as a caller would.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "services/flash_regions.h"
#include "services/irq_routing.h"
#include "sim/chipset/trace.h"
#include "sim/firmware/pci_io.h"
#include "sim/world.h"
#include "tools/report.h"

namespace {

std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string StatusText(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_PROTOCOL_ERROR: return "EFI_PROTOCOL_ERROR";
    default: return Hex(status, 16);
  }
}

std::string Bytes(const void *data, size_t size) {
  std::string text;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
    text += (i != 0 ? " " : "") + std::string(byte);
  }
  return text.empty() ? "(none)" : text;
}

std::string Flag(BOOLEAN value) { return value == TRUE ? "TRUE" : value == FALSE ? "FALSE" : Hex(value, 2); }

std::string Us(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%03llu us", static_cast<unsigned long long>(ns / 1000),
                static_cast<unsigned long long>(ns % 1000));
  return text;
}

void FreeBlock(sim::World &world, void *block) { world.firmware().boot_services()->FreePool(block); }

void ReportFlashRegions(std::ostream &out, sim::World &world, CHIPSET_SERVICES_PROTOCOL &services) {
  VOID *table = nullptr;
  UINT64 count = 0;
  VOID *block = nullptr;
  EFI_STATUS status = services.GetFlashRegionTable(&table, &count, &block);
  out << "  slot 12 GetFlashRegionTable: " << StatusText(status) << ", " << count << " regions\n";
  if (status == EFI_SUCCESS) {
    const auto *regions = static_cast<const FLASH_REGION *>(table);
    for (UINT64 i = 0; i < count; ++i)
      out << "    " << Hex(regions[i].Base, 8) << " + " << Hex(regions[i].Length) << "\n";
    out << "    block: " << Bytes(block, 16) << "\n";
  }

  VOID *list = nullptr;
  UINT8 list_count = 0;
  status = services.BuildFlashRegionList(&list, &list_count);
  out << "  slot 13 BuildFlashRegionList: " << StatusText(status) << ", " << unsigned(list_count) << " regions\n";
  if (status == EFI_SUCCESS && list != nullptr) {
    const auto *regions = static_cast<const FLASH_REGION32 *>(list);
    for (unsigned i = 0; i < list_count; ++i)
      out << "    " << Hex(regions[i].Base, 8) << " + " << Hex(regions[i].Length) << "\n";
    FreeBlock(world, list);
  }
}

void ReportIrqRouting(std::ostream &out, sim::World &world, CHIPSET_SERVICES_PROTOCOL &services) {
  VOID *table4 = nullptr, *table2 = nullptr, *table1 = nullptr;
  UINT8 count4 = 0, count2 = 0, count1 = 0;
  IRQ_ROUTING_RECORD *record = nullptr;
  EFI_STATUS status =
      services.GetIrqRoutingInformation(&table4, &count4, &table2, &count2, &table1, &count1, &record);
  out << "  slot 11 GetIrqRoutingInformation: " << StatusText(status) << "\n";
  out << "    4-byte table, " << unsigned(count4) << " entries: " << Bytes(table4, count4 * 4u) << "\n";
  out << "    2-byte table, " << unsigned(count2) << " entries: " << Bytes(table2, count2 * 2u) << "\n";
  out << "    1-byte table, " << unsigned(count1) << " entries: " << Bytes(table1, count1) << "\n";
  if (status != EFI_SUCCESS || record == nullptr) return;

  PIR_TABLE_HEADER header;
  std::memcpy(&header, record->Table, sizeof header);
  out << "    \"" << std::string(reinterpret_cast<const char *>(&header.Signature), 4) << "\" version "
      << Hex(header.Version, 4) << ", table size " << header.TableSize << ", router " << unsigned(header.RouterBus)
      << ":" << (header.RouterDevFunc >> 3) << "." << (header.RouterDevFunc & 7) << ", exclusive IRQs "
      << Hex(header.ExclusiveIrqs, 4) << ", compatible router " << Hex(header.CompatibleVendorId, 4) << ":"
      << Hex(header.CompatibleDeviceId, 4) << ", miniport " << Hex(header.MiniportData) << ", checksum "
      << unsigned(header.Checksum) << "\n";
  out << "    " << record->SlotCount << " slot entries:\n";
  const auto *slots = static_cast<const uint8_t *>(record->SlotEntries);
  for (UINT64 i = 0; i < record->SlotCount; ++i) {
    const uint8_t *e = slots + i * PIR_SLOT_ENTRY_SIZE;
    char line[160];
    int n = std::snprintf(line, sizeof line, "      bus %u device %2u slot %u:", e[0], e[1] >> 3, e[14]);
    for (int pin = 0; pin < 4; ++pin) {
      uint8_t link = e[2 + pin * 3];
      uint16_t bitmap = uint16_t(e[3 + pin * 3] | (e[4 + pin * 3] << 8));
      if (link != 0)
        n += std::snprintf(line + n, sizeof line - size_t(n), " INT%c# link 0x%02X IRQs 0x%04X", 'A' + pin, link,
                           bitmap);
    }
    out << line << "\n";
  }
  out << "    platform data: " << Bytes(record->PlatformData, 8) << "\n";
  FreeBlock(world, record->Table);
  FreeBlock(world, record);
}

void ReportPolicies(std::ostream &out, sim::World &world, CHIPSET_SERVICES_PROTOCOL &services) {
  auto *pci_io = world.Find<sim::PciIoProtocols>();
  out << "  slots 6 and 9, QueryPciControllerPolicy and QueryPciFunctionPolicy (flag passed in FALSE):\n";
  for (const auto &[key, function] : world.pcie().functions()) {
    sim::PciAddress address = sim::PcieConfigSpace::FromKey(key);
    std::string line = "    " + address.ToString() + " " + function->name() + " " +
                       Hex(function->vendor_id(), 4) + ":" + Hex(function->device_id(), 4) + " class " +
                       Hex(function->Get(sim::kPciSubClass, 2), 4) + ": controller ";
    EFI_HANDLE handle = pci_io != nullptr ? pci_io->HandleOf(address) : nullptr;
    if (handle != nullptr) {
      BOOLEAN policy = FALSE;
      EFI_STATUS status = services.QueryPciControllerPolicy(handle, &policy);
      line += status == EFI_SUCCESS ? Flag(policy) : StatusText(status);
    } else {
      line += "(no PCI I/O handle)";
    }
    BOOLEAN policy = FALSE;
    EFI_STATUS status =
        services.QueryPciFunctionPolicy(0, address.bus, address.device, address.function, 0, 0, &policy);
    line += ", function " + (status == EFI_SUCCESS ? Flag(policy) : StatusText(status));
    out << line << "\n";
  }
}

void ReportSataReset(std::ostream &out, sim::World &world, CHIPSET_SERVICES_PROTOCOL &services) {
  size_t mark = world.trace().Mark();
  size_t span_mark = world.trace().SpanMark();
  uint64_t start = world.clock().NowNs();
  EFI_STATUS status = services.SataPortReset(0);
  out << "  slot 1 SataPortReset(0): " << StatusText(status) << " in " << Us(world.clock().NowNs() - start) << "\n";
  // Accesses and stalls in the order they happened.
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const sim::Access &a : world.trace().Since(mark)) {
    char line[160];
    std::string kind = std::string(a.IsRead() ? "read" : "write") + std::to_string(8u * a.width);
    std::snprintf(line, sizeof line, "%-8s %s = %s  %s", kind.c_str(), Hex(a.address, 8).c_str(),
                  Hex(a.value, 2 * a.width).c_str(), a.reg.c_str());
    lines.emplace_back(a.time_ns, line);
  }
  for (const sim::TimeSpan &span : world.trace().SpansSince(span_mark))
    if (span.category == "stall") lines.emplace_back(span.start_ns, span.name);
  std::stable_sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &[time, text] : lines) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "+%-12s", Us(time - start).c_str());
    out << "    " << stamp << " " << text << "\n";
  }
}

void ReportServices(std::ostream &out, tool::Session &session) {
  sim::World &world = session.world;
  auto *services =
      static_cast<CHIPSET_SERVICES_PROTOCOL *>(world.firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  if (services == nullptr) {
    out << "  the chipset services protocol is not installed\n";
    return;
  }
  size_t pool_before = world.firmware().memory().LivePool(session.image.name()).size();
  ReportFlashRegions(out, world, *services);
  ReportIrqRouting(out, world, *services);
  ReportPolicies(out, world, *services);
  ReportSataReset(out, world, *services);
  size_t pool_after = world.firmware().memory().LivePool(session.image.name()).size();
  out << "  pool blocks the services left after they were freed: "
      << static_cast<long long>(pool_after) - static_cast<long long>(pool_before) << "\n";
}

const tool::SectionRegistrar kServices(30, "Chipset services", &ReportServices);

}  // namespace

// Every service of the chipset services table with arbitrary arguments on an arbitrary board
// state: the built-in board with its protocol arrivals, SATA controller, configuration database
// values and platform settings bytes changed by the input (as far as the board check accepts
// them), then a sequence of service calls whose numbers are arbitrary, whose handles are absent,
// real, of the wrong kind or any 64-bit value, and whose out-parameters are absent or buffers that
// end at an inaccessible page. Every call returns a status of the UEFI set, and the simulator
// records no fault of the driver.
#include <cstring>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "sim/boards/board_config.h"
#include "sim/firmware/pci_io.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

sim::Arrival AnArrival(fuzz::Reader &input, sim::Arrival usual) {
  uint8_t pick = input.Byte();
  if (pick < 0xC0) return usual;
  return static_cast<sim::Arrival>(pick % 3);
}

void ChangeBoard(fuzz::Reader &input, sim::BoardConfig &config) {
  sim::ProtocolArrivals &p = config.protocols;
  p.pointer_registration = AnArrival(input, p.pointer_registration);
  p.pcd = AnArrival(input, p.pcd);
  p.platform_settings = AnArrival(input, p.platform_settings);
  p.hii = AnArrival(input, p.hii);
  p.smm = AnArrival(input, p.smm);
  p.smm_communication = AnArrival(input, p.smm_communication);
  for (sim::PciFunctionConfig &function : config.pci) {
    if (function.kind != sim::PciKind::kSata || !input.Bool()) continue;
    function.sata.sub_class = input.Byte();
    function.sata.drives = input.Byte();
    function.sata.enabled_ports = input.Byte();
  }
  for (sim::PcdEntryConfig &entry : config.pcd) {
    uint8_t change = input.Byte();
    if (change < 0xA0) continue;
    if (entry.type == sim::PcdType::kPointer) {
      std::vector<uint8_t> bytes = input.Bytes(input.Byte() % 64);
      if (!bytes.empty()) entry.bytes = bytes;
      entry.max_size = 0;
    } else {
      entry.value = input.Take<uint64_t>();
    }
  }
  for (auto &setting : config.platform_settings)
    if (input.Byte() >= 0xC0) setting.second = input.Byte();
}

// An out-parameter: absent, or a buffer of exactly its type's size.
template <class T>
T *Out(fuzz::Reader &input, std::vector<std::unique_ptr<fuzz::GuardedBuffer>> &keep) {
  if (input.Byte() >= 0xE0) return nullptr;
  keep.push_back(std::make_unique<fuzz::GuardedBuffer>(sizeof(T)));
  std::memset(keep.back()->data(), 0x5A, sizeof(T));
  return keep.back()->As<T>();
}

bool UefiStatus(EFI_STATUS status) {
  return status == EFI_SUCCESS || (EFI_ERROR(status) && (status & ~(1ull << 63)) <= 35);
}

}  // namespace

TOLVANE_FUZZ_TARGET(services)(const uint8_t *data, size_t size) {
  // The first byte says how many of the next bytes change the board; the calls take the rest.
  size_t board_bytes = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
  fuzz::Reader board_input(data + (size == 0 ? 0 : 1), board_bytes);
  fuzz::Reader input(data + (size == 0 ? 0 : 1) + board_bytes, size - (size == 0 ? 0 : 1) - board_bytes);
  sim::BoardConfig config = sim::DefaultBoardConfig();
  ChangeBoard(board_input, config);
  if (!sim::CheckBoardConfig(config).empty()) return;

  sim::World world;
  sim::AssembledBoard board = sim::AssembleBoard(world, config);
  sim::LoadedImage &image = world.loader().Load({.path = board.image_path});
  image.Start();
  board.InstallLate();
  world.ClearGuestErrors();  // a board may make the boot itself unusual; only the calls are judged
  auto *services =
      static_cast<CHIPSET_SERVICES_PROTOCOL *>(world.firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  if (services == nullptr) return;
  auto *pci_io = world.Find<sim::PciIoProtocols>();

  for (int step = 0; step < 16 && !input.empty(); ++step) {
    std::vector<std::unique_ptr<fuzz::GuardedBuffer>> keep;
    EFI_STATUS status = EFI_SUCCESS;
    std::string what;
    switch (input.Byte() % 7) {
      case 0: {
        uint8_t port = input.Byte();
        UINTN number = port >= 0xF0 ? input.Take<uint64_t>() : port % 8;
        what = "SataPortReset(" + std::to_string(number) + ")";
        status = services->SataPortReset(number);
        break;
      }
      case 1: {
        uint8_t bus = input.Byte() % 4 == 0 ? input.Byte() : 0;
        uint8_t device = input.Byte(), function = input.Byte();
        if (device < 0xE0) device %= 32;
        if (function < 0xE0) function %= 8;
        uint16_t vendor = input.Bool() ? 0x8086 : input.Take<uint16_t>();
        uint16_t device_id = input.Take<uint16_t>();
        what = "ProgramSubsystemId(" + std::to_string(bus) + ", " + std::to_string(device) + ", " +
               std::to_string(function) + ")";
        status = services->ProgramSubsystemId(bus, device, function, vendor, device_id, input.Take<uint32_t>());
        break;
      }
      case 2: {
        EFI_HANDLE handle = nullptr;
        uint8_t pick = input.Byte();
        sim::PciAddress address{0, static_cast<uint8_t>(input.Byte() % 32), static_cast<uint8_t>(input.Byte() % 8)};
        if (pick % 4 == 1 && pci_io != nullptr) handle = pci_io->HandleOf(address);
        if (pick % 4 == 2) handle = image.handle();
        if (pick % 4 == 3) handle = reinterpret_cast<EFI_HANDLE>(input.Take<uint64_t>());
        what = "QueryPciControllerPolicy";
        status = services->QueryPciControllerPolicy(handle, Out<BOOLEAN>(input, keep));
        break;
      }
      case 3: {
        UINTN unused1 = input.Take<uint64_t>();
        UINTN bus = input.Byte() < 0xF0 ? 0 : input.Take<uint64_t>();
        UINTN device = input.Byte();
        UINTN function = input.Byte();
        if (device < 0xF0) device %= 32;
        if (function < 0xF0) function %= 8;
        what = "QueryPciFunctionPolicy(" + std::to_string(bus) + ", " + std::to_string(device) + ", " +
               std::to_string(function) + ")";
        status = services->QueryPciFunctionPolicy(unused1, bus, device, function, input.Take<uint64_t>(),
                                                  input.Take<uint64_t>(), Out<BOOLEAN>(input, keep));
        break;
      }
      case 4: {
        what = "GetIrqRoutingInformation";
        VOID **t4 = Out<VOID *>(input, keep);
        UINT8 *c4 = Out<UINT8>(input, keep);
        VOID **t2 = Out<VOID *>(input, keep);
        UINT8 *c2 = Out<UINT8>(input, keep);
        VOID **t1 = Out<VOID *>(input, keep);
        UINT8 *c1 = Out<UINT8>(input, keep);
        status = services->GetIrqRoutingInformation(t4, c4, t2, c2, t1, c1, Out<IRQ_ROUTING_RECORD *>(input, keep));
        break;
      }
      case 5: {
        what = "GetFlashRegionTable";
        VOID **table = Out<VOID *>(input, keep);
        UINT64 *count = Out<UINT64>(input, keep);
        status = services->GetFlashRegionTable(table, count, Out<VOID *>(input, keep));
        break;
      }
      default: {
        what = "BuildFlashRegionList";
        VOID **list = Out<VOID *>(input, keep);
        status = services->BuildFlashRegionList(list, Out<UINT8>(input, keep));
        break;
      }
    }
    FUZZ_CHECK(UefiStatus(status), what + " returned " + std::to_string(status));
    FUZZ_CHECK(world.guest_errors().empty(), what + ": faults of the driver:\n" + world.GuestErrorText());
  }
}

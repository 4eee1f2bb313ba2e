// The chipset services part of the built-in board: the SATA controller in AHCI mode with a drive
// on each of its two ports, an Ethernet controller and a wireless network controller behind the
// root ports, the configuration database with the SATA port map, the IRQ routing data and the
// boot script's tokens, the platform settings, and a PCI I/O handle for every PCI function.
#include <cstdint>
#include <vector>

#include "platform/guids.h"
#include "sim/boards/default_board.h"
#include "sim/chipset/sata_controller.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/platform_settings.h"
#include "sim/world.h"

namespace sim {

namespace {

// One 16-byte "$PIR" slot entry: the device's bus and device (function 0), the link value and
// IRQ bitmap of INTA# to INTD#, the slot number (0 for a device on the board).
struct PirSlot {
  uint8_t bus;
  uint8_t device;
  uint8_t links[4];
  uint8_t slot;
};

// Interrupt links 0x60 to 0x63 are the router's PIRQA# to PIRQD#; every link may be steered to
// IRQ 3, 4, 5, 7, 9, 10, 11, 12, 14 or 15.
constexpr uint16_t kPirqBitmap = 0xDEB8;

std::vector<uint8_t> SlotEntries(std::initializer_list<PirSlot> slots) {
  std::vector<uint8_t> bytes;
  for (const PirSlot &s : slots) {
    bytes.push_back(s.bus);
    bytes.push_back(uint8_t(s.device << 3));
    for (uint8_t link : s.links) {
      uint16_t bitmap = link != 0 ? kPirqBitmap : 0;
      bytes.push_back(link);
      bytes.push_back(uint8_t(bitmap));
      bytes.push_back(uint8_t(bitmap >> 8));
    }
    bytes.push_back(s.slot);
    bytes.push_back(0);
  }
  return bytes;
}

void AddConfigurationDatabase(World &world, Arrival arrival) {
  auto &pcd = world.AddComponent<PcdDatabase>();

  // Both SATA ports belong to the controller at 0:19.0; the map ends with six zero bytes.
  pcd.SetBytes(gSataTokenSpaceGuid, 0x20000021, {0, 19, 0, 0, 0, 0, /**/ 0, 19, 0, 0, 0, 1, /**/ 0, 0, 0, 0, 0, 0});

  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000B,
               SlotEntries({
                   {0, 2, {0x60, 0, 0, 0}, 0},              // graphics
                   {0, 19, {0x63, 0, 0, 0}, 0},             // SATA
                   {0, 20, {0x61, 0, 0, 0}, 0},             // USB
                   {0, 27, {0x62, 0, 0, 0}, 0},             // audio
                   {0, 28, {0x60, 0x61, 0x62, 0x63}, 0},    // PCI Express root ports
                   {1, 0, {0x60, 0x61, 0x62, 0x63}, 1},     // slot 1, behind root port 1
                   {2, 0, {0x61, 0x62, 0x63, 0x60}, 2},     // slot 2, behind root port 2
               }));
  // Platform tables the service passes on without reading them.
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000A,
               {0x02, 0x00, 0x10, 0x00, /**/ 0x13, 0x00, 0x13, 0x00, /**/ 0x14, 0x00, 0x11, 0x00,
                /**/ 0x1B, 0x00, 0x12, 0x00, /**/ 0x1C, 0x00, 0x10, 0x00});
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000C, {0x0B, 0x0A, 0x05, 0x0B, 0x80, 0x80, 0x80, 0x80});
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000D, {0xB8, 0xDE, /**/ 0x00, 0x0C});
  pcd.SetBytes(gIrqRoutingTokenSpaceGuid, 0x7000000E, {0x00, 0x0F, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00});

  // Written by the boot script once it has its state record.
  pcd.Set64(gBootScriptTokenSpaceGuid, 0x30000, 0);
  pcd.Set64(gBootScriptTokenSpaceGuid, 0x30001, 0);

  if (arrival == Arrival::kAtLoad) pcd.Install();
}

void AddPciDevices(World &world) {
  auto &sata = world.AddPciFunction<SataController>(PciAddress{0, 19, 0}, "SATA", 0x8086, 0x0F23, kSataSubClassAhci);
  sata.AttachDrive(0);
  sata.AttachDrive(1);
  sata.EnablePorts(0x03);

  world.AddPciFunction<PciFunction>(PciAddress{1, 0, 0}, "Ethernet", 0x8086, 0x157B, 0x020000, 0x03);
  world.AddPciFunction<PciFunction>(PciAddress{2, 0, 0}, "wireless", 0x168C, 0x0036, 0x028000, 0x01);
}

}  // namespace

void AddDefaultServices(World &world, const BoardOptions &options) {
  AddPciDevices(world);
  AddConfigurationDatabase(world, options.pcd);

  auto &settings = world.AddComponent<PlatformSettings>(world);
  settings.SetByte(PlatformSettings::kEthernetPolicy, 0);
  if (options.platform_settings == Arrival::kAtLoad) settings.Install();

  // Every PCI function the board has placed so far gets its controller handle.
  world.AddComponent<PciIoProtocols>(world).ExposeAll();
}

}  // namespace sim

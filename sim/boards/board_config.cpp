#include "sim/boards/board_config.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "platform/guids.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/boards/flash_board.h"
#include "sim/boards/image_check.h"
#include "sim/boards/strings_board.h"
#include "sim/chipset/acpi_pm_timer.h"
#include "sim/chipset/ich9_lpc.h"
#include "sim/chipset/lpc_bridge.h"
#include "sim/chipset/sata_controller.h"
#include "sim/chipset/subsystem_id_function.h"
#include "sim/chipset/unassigned.h"
#include "sim/firmware/hii_database.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/platform_settings.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/hex.h"
#include "sim/low_memory.h"
#include "sim/input_file.h"
#include "sim/world.h"

namespace sim {

namespace {

struct NamedSpace {
  const char *name;
  EFI_GUID guid;
};
// PcdSpaceByName and PcdSpaceName both scan this table, so a row added here works in both
// directions. The error text in ReadPcd spells the names out again and has to be kept in step.
constexpr NamedSpace kSpaces[] = {
    {"sata", gSataTokenSpaceGuid},
    {"irq-routing", gIrqRoutingTokenSpaceGuid},
    {"boot-script", gBootScriptTokenSpaceGuid},
};

// Installs now, after the entry, or never.
void Arrive(AssembledBoard &board, Arrival arrival, std::string what, std::function<void()> install) {
  // The component behind the closure is already in the world whatever the arrival is; only its
  // installation is decided here. For kNever the closure is simply dropped.
  if (arrival == Arrival::kAtLoad) install();
  if (arrival == Arrival::kLater) board.after_entry.push_back({std::move(what), std::move(install)});
}

// The error text stays local, because CheckBoardConfig is where an unusable flash image is
// reported under its key.
bool ReadFile(const std::string &path, std::vector<uint8_t> &bytes) {
  std::string error;
  std::optional<InputFile> file = InputFile::Open(path, kFlashWindowSize, "the 16 MiB flash window", error);
  return file && file->ReadAll(bytes, error);
}

// Creates the model for the configured kind, then applies the configured registers through the
// common base pointer. A new PciKind needs a case here, since the register loop at the end relies
// on function having been set.
void AddPciFunction(World &world, const PciFunctionConfig &config) {
  PciFunction *function = nullptr;
  switch (config.kind) {
    case PciKind::kSata: {
      auto &sata = world.AddPciFunction<SataController>(config.address, config.name, config.vendor_id, config.device_id,
                                                        config.sata.sub_class);
      // Bit n of the mask puts a drive on port n, so 0x03 attaches drives to ports 0 and 1. Bits
      // at kSataPorts and above are not looked at.
      for (unsigned port = 0; port < kSataPorts; ++port)
        if ((config.sata.drives >> port) & 1) sata.AttachDrive(port);
      // A zero mask makes no call at all, which leaves the ports as the controller model starts
      // them.
      if (config.sata.enabled_ports != 0) sata.EnablePorts(config.sata.enabled_ports);
      function = &sata;
      break;
    }
    case PciKind::kSubsystemId:
      function = &world.AddPciFunction<SubsystemIdFunction>(config.address, config.name, config.vendor_id, config.device_id,
                                                            config.class_code, config.revision);
      break;
    case PciKind::kPlain:
      function = &world.AddPciFunction<PciFunction>(config.address, config.name, config.vendor_id, config.device_id,
                                                    config.class_code, config.revision);
      break;
  }
  // Applied after the model has been set up, so that a value from the config comes on top of the
  // model's own starting values.
  for (const PciRegisterConfig &reg : config.registers) function->SetPowerOn(reg.offset, reg.width, reg.value);
}

void AddFlash(World &world, const BoardConfig &config) {
  FlashBoardOptions options;
  options.spi_base_register = config.flash.spi_base_register;
  options.spi_part = config.flash.spi_part;
  options.descriptor_density0 = config.flash.descriptor_density0;
  options.descriptor_density1 = config.flash.descriptor_density1;
  options.spi_mode = config.flash.spi_mode;
  options.never_completes = config.flash.never_completes;
  options.window_parts = config.flash.window_parts;
  if (config.lpc_kind == LpcKind::kIch9 && world.pcie().At(LpcBridge::kAddress) == nullptr)
    world.AddPciFunction<Ich9LpcBridge>(LpcBridge::kAddress).SetAcpiControl(config.acpi_control);
  FlashBoard &flash = ConfigureFlash(world, options);
  flash.spi().set_clock_hz(config.flash.spi_clock_hz);
  EnsureLpcBridge(world).SetAcpiBaseRegister(config.acpi_base_register);
  if (config.flash.window_size != kFlashWindowSize)
    flash.window().Decode(world.bus(), config.flash.window_size, config.flash.outside_reads);

  if (!config.flash.image_file.empty()) {
    std::vector<uint8_t> image;
    ReadFile(config.flash.image_file, image);
    uint64_t size = std::min<uint64_t>(image.size(), kFlashWindowSize);
    const uint8_t *start = image.data() + (image.size() - size);
    flash.window().WriteImage(kFlashWindowBase + kFlashWindowSize - size, start, size);
  }
  if (config.version_table.present) {
    std::vector<uint8_t> table = VersionTableBytes(VersionTableTexts{
        config.version_table.firmware_version, config.version_table.product, config.version_table.code_base_version});
    flash.window().WriteImage(kVersionTableAddress, table.data(), table.size());
  }
}

// One 16-byte "$PIR" slot entry: the device's bus and device (function 0), the link value of
// INTA# to INTD# (0: not connected), the slot number (0 for a device on the board).
struct PirSlot {
  uint8_t bus;
  uint8_t device;
  uint8_t links[4];
  uint8_t slot;
};

// Links 0x60 to 0x63 are the router's PIRQA# to PIRQD#; each may be steered to IRQ 3, 4, 5, 7, 9,
// 10, 11, 12, 14 or 15.
constexpr uint16_t kPirqBitmap = 0xDEB8;

// Each slot becomes 16 bytes: bus, device, four groups of link and bitmap (3 bytes each), slot
// number and a zero byte. The SATA slot {0, 19, {0x63, 0, 0, 0}, 0} starts 00 98 63 B8 DE and the
// rest is zero.
std::vector<uint8_t> PirSlotEntries(std::initializer_list<PirSlot> slots) {
  std::vector<uint8_t> bytes;
  for (const PirSlot &s : slots) {
    bytes.push_back(s.bus);
    // The device number sits in bits 7 to 3 and the function in bits 2 to 0, so device 19 is
    // stored as 0x98 with function 0.
    bytes.push_back(uint8_t(s.device << 3));
    for (uint8_t link : s.links) {
      // An unconnected pin gets an empty IRQ bitmap along with its zero link. The bitmap is stored
      // low byte first, 0xDEB8 as B8 DE.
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

}  // namespace

// Runs the queued installs in the order AssembleBoard queued them. The queue is emptied
// afterwards, so a second call installs nothing and returns an empty list.
std::vector<std::string> AssembledBoard::InstallLate() {
  std::vector<std::string> installed;
  for (LateInstall &late : after_entry) {
    late.install();
    installed.push_back(late.what);
  }
  after_entry.clear();
  return installed;
}

BoardConfig DefaultBoardConfig() {
  BoardConfig config;
  config.name = "built-in";
  config.description = "Atom reference board: AHCI SATA with two drives, Winbond W25Q64BV SPI flash with a descriptor";

  config.timing.tsc_hz = kDefaultTscHz;
  config.timing.pm_timer_base = kDefaultAcpiBase;
  config.timing.pm_timer_count = kDefaultPmTimerCount;
  config.acpi_base_register = kDefaultAcpiBaseRegister;

  config.flash.spi_base_register = kDefaultSpiBaseRegister;
  config.flash.spi_part = SpiPart("W25Q64BV");
  config.flash.descriptor_density0 = 4;
  config.flash.spi_mode = kDefaultSpiMode;
  config.version_table = {true, kDefaultVersionTexts.firmware_version, kDefaultVersionTexts.product,
                        kDefaultVersionTexts.code_base_version};

  config.pci = {
      {{0, 29, 0}, "USB EHCI", PciKind::kSubsystemId, 0x8086, 0x0F34, 0x0C0320, 0x0E, {}, {}},
      {{0, 19, 0}, "SATA", PciKind::kSata, 0x8086, 0x0F23, 0x010601, 0, {kSataSubClassAhci, 0x03, 0x03}, {}},
      {{1, 0, 0}, "Ethernet", PciKind::kPlain, 0x8086, 0x157B, 0x020000, 0x03, {}, {}},
      {{2, 0, 0}, "wireless", PciKind::kPlain, 0x168C, 0x0036, 0x028000, 0x01, {}, {}},
  };

  auto bytes = [](const EFI_GUID &space, uint64_t token, std::vector<uint8_t> data) {
    PcdEntryConfig entry;
    entry.space = space;
    entry.token = token;
    entry.type = PcdType::kPointer;
    entry.bytes = std::move(data);
    return entry;
  };
  auto number = [](const EFI_GUID &space, uint64_t token, uint64_t value) {
    PcdEntryConfig entry;
    entry.space = space;
    entry.token = token;
    entry.type = PcdType::kUint64;
    entry.value = value;
    return entry;
  };
  // Both SATA ports belong to the controller at 0:19.0; the map ends with six zero bytes.
  config.pcd.push_back(bytes(gSataTokenSpaceGuid, 0x20000021,
                           {0, 19, 0, 0, 0, 0, /**/ 0, 19, 0, 0, 0, 1, /**/ 0, 0, 0, 0, 0, 0}));
  config.pcd.push_back(bytes(gIrqRoutingTokenSpaceGuid, 0x7000000B,
                           PirSlotEntries({
                               {0, 2, {0x60, 0, 0, 0}, 0},            // graphics
                               {0, 19, {0x63, 0, 0, 0}, 0},           // SATA
                               {0, 20, {0x61, 0, 0, 0}, 0},           // USB
                               {0, 27, {0x62, 0, 0, 0}, 0},           // audio
                               {0, 28, {0x60, 0x61, 0x62, 0x63}, 0},  // PCI Express root ports
                               {1, 0, {0x60, 0x61, 0x62, 0x63}, 1},   // slot 1, behind root port 1
                               {2, 0, {0x61, 0x62, 0x63, 0x60}, 2},   // slot 2, behind root port 2
                           })));
  config.pcd.push_back(bytes(gIrqRoutingTokenSpaceGuid, 0x7000000A,
                           {0x02, 0x00, 0x10, 0x00, 0x13, 0x00, 0x13, 0x00, 0x14, 0x00, 0x11, 0x00, 0x1B, 0x00,
                            0x12, 0x00, 0x1C, 0x00, 0x10, 0x00}));
  config.pcd.push_back(bytes(gIrqRoutingTokenSpaceGuid, 0x7000000C, {0x0B, 0x0A, 0x05, 0x0B, 0x80, 0x80, 0x80, 0x80}));
  config.pcd.push_back(bytes(gIrqRoutingTokenSpaceGuid, 0x7000000D, {0xB8, 0xDE, 0x00, 0x0C}));
  config.pcd.push_back(bytes(gIrqRoutingTokenSpaceGuid, 0x7000000E, {0x00, 0x0F, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00}));
  config.pcd.push_back(number(gBootScriptTokenSpaceGuid, 0x30000, 0));
  config.pcd.push_back(number(gBootScriptTokenSpaceGuid, 0x30001, 0));

  config.platform_settings = {{static_cast<uint16_t>(PlatformSettings::kEthernetPolicy), 0}};
  config.before_lock = {"program-subsystem-id 0 29 0 0x8086 0x0F34 0x72708086"};
  config.after_lock = {"program-subsystem-id 0 29 0 0x8086 0x0F34 0x72718086"};
  return config;
}

std::vector<std::string> CheckBoardConfig(const BoardConfig &config) {
  std::vector<std::string> problems;
  uint64_t decoded = 0x100000000 - config.flash.window_size;
  for (size_t i = 0; i < config.flash.window_parts.size(); ++i) {
    const LpcFlashConfig &part = config.flash.window_parts[i];
    if (part.base < decoded)
      problems.push_back("flash.window[" + std::to_string(i) + "].base: " + Hex(part.base) +
                         " lies below the decoded window at " + Hex(decoded) + " (flash.window_size)");
  }
  if (config.version_table.present && kVersionTableAddress < decoded)
    problems.push_back("flash.window_size: the version data table at " + Hex(kVersionTableAddress) +
                       " lies below the decoded window at " + Hex(decoded));
  if (config.lpc_kind == LpcKind::kAtom && config.acpi_control != 0)
    problems.push_back("lpc.acpi_control: only ICH9 (bridge = \"ich9\") has ACPI_CNTL");
  // Where each function was placed first, so a second placement names both ({KEY} is resolved to
  // the key and its line by the board file reader).
  std::map<uint32_t, size_t> placed;
  for (size_t i = 0; i < config.pci.size(); ++i) {
    const PciFunctionConfig &f = config.pci[i];
    std::string key = "pci[" + std::to_string(i) + "]";
    if (f.address.device > 31 || f.address.function > 7) {
      problems.push_back(key + ".address: device is 0 to 31 and function 0 to 7");
    } else if (f.address == LpcBridge::kAddress) {
      problems.push_back(key + ".address: " + f.address.ToString() +
                         " is the LPC bridge, which the [lpc] and [flash] keys set");
    } else if (auto [first, fresh] = placed.emplace(PcieConfigSpace::Key(f.address), i); !fresh) {
      problems.push_back(key + ".address: " + f.address.ToString() + " is placed twice: first at {pci[" +
                         std::to_string(first->second) + "]}");
    }
    for (size_t r = 0; r < f.registers.size(); ++r) {
      const PciRegisterConfig &reg = f.registers[r];
      std::string rkey = key + ".registers[" + std::to_string(r) + "]";
      if (reg.width != 1 && reg.width != 2 && reg.width != 4)
        problems.push_back(rkey + ".width: 1, 2 or 4 bytes");
      else if (reg.offset % reg.width != 0 || reg.offset + reg.width > 0x1000)
        problems.push_back(rkey + ".offset: " + Hex(reg.offset) + " is not an aligned register of the 4 KiB space");
      else if (reg.width < 8 && (reg.value >> (8 * reg.width)) != 0)
        problems.push_back(rkey + ".value: " + Hex(reg.value) + " does not fit in " + std::to_string(reg.width) +
                           " bytes");
    }
  }
  // The controller's window, when SBASE decodes, must not sit on another window of the chipset.
  uint64_t spi_base = config.flash.spi_base_register & LpcBridge::kSpiBaseMask;
  if ((config.flash.spi_base_register & 0x2) != 0 && spi_base != 0) {
    bool on_pcie = spi_base < kPcieConfigBase + kPcieConfigSize && kPcieConfigBase < spi_base + kSpiWindowSize;
    bool on_flash = spi_base + kSpiWindowSize > kFlashWindowBase;
    if (on_pcie || on_flash)
      problems.push_back("lpc.spi_base: the SPI registers at " + Hex(spi_base) + " would overlap the " +
                         (on_pcie ? "PCI Express configuration space" : "flash window"));
    else if (auto problem = WindowPlacementProblem(spi_base, kSpiWindowSize))
      problems.push_back("lpc.spi_base: the SPI registers at " + Hex(spi_base) + " " + *problem);
  }
  if (config.flash.descriptor_density1 && !config.flash.descriptor_density0)
    problems.push_back("flash.descriptor.density1: a second component needs the first");
  for (const auto &[offset, value] : config.platform_settings)
    if (offset >= PlatformSettings::kBlockSize)
      problems.push_back("platform_settings: offset " + std::to_string(offset) + " is past the " +
                         std::to_string(PlatformSettings::kBlockSize) + "-byte block");
  if (std::string path = BoardImagePath(config); auto problem = ImageProblem(path)) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error)
      problems.push_back("image: no image at " + path +
                         (config.image.find('/') == std::string::npos ? " (image variants are built with the tests)" : ""));
    else
      problems.push_back("image: " + path + " " + *problem);
  }
  if (!config.flash.image_file.empty()) {
    std::string error;
    std::optional<uint64_t> size =
        RegularFileSize(config.flash.image_file, kFlashWindowSize, "the 16 MiB flash window", error);
    if (!size)
      problems.push_back("flash.image: " + config.flash.image_file + " " + error);
    else if (*size == 0)
      problems.push_back("flash.image: " + config.flash.image_file + " is empty");
  }
  if (config.version_table.present) {
    uint64_t room = kFlashWindowBase + kFlashWindowSize - kVersionTableAddress;
    uint64_t size = VersionTableBytes(VersionTableTexts{config.version_table.firmware_version,
                                                        config.version_table.product,
                                                        config.version_table.code_base_version})
                        .size();
    if (size > room)
      problems.push_back("version_table: its texts make a table of " + std::to_string(size) + " bytes at " +
                         Hex(kVersionTableAddress) + ", past the top of the flash window (" + std::to_string(room) +
                         " bytes fit)");
  }
  // The descriptor takes the part's first 4 KiB, and its region table counts the part in 4 KiB units.
  if (config.flash.spi_part && config.flash.descriptor_density0 && config.flash.spi_part->size < 0x1000)
    problems.push_back("flash.spi.size: a part of " + std::to_string(config.flash.spi_part->size) +
                       " bytes cannot hold the 4 KiB flash descriptor [flash.descriptor] asks for");
  // The board builds no memory but what the simulated firmware hands out, so a state record can
  // only be one the driver creates: a token already set points at nothing.
  for (size_t i = 0; i < config.pcd.size(); ++i) {
    const PcdEntryConfig &entry = config.pcd[i];
    if (entry.space == gBootScriptTokenSpaceGuid && entry.type != PcdType::kPointer && entry.value != 0 &&
        (entry.token == PCD_BOOT_SCRIPT_STATE || entry.token == PCD_BOOT_SCRIPT_SMM_STATE))
      problems.push_back("pcd[" + std::to_string(i) + "].value: " + Hex(entry.value) +
                         " as the boot script state's address points at no memory of the board; 0 lets the "
                         "driver create the state record");
  }
  // One token of one space is one value: a second entry would silently win over the first.
  std::map<std::pair<std::string, uint64_t>, size_t> tokens;
  for (size_t i = 0; i < config.pcd.size(); ++i) {
    const PcdEntryConfig &entry = config.pcd[i];
    auto [first, fresh] = tokens.emplace(std::make_pair(GuidToString(entry.space), entry.token), i);
    if (!fresh)
      problems.push_back("pcd[" + std::to_string(i) + "].token: token " + Hex(entry.token) + " of token space " +
                         GuidToString(entry.space) + " is given twice: first at {pcd[" +
                         std::to_string(first->second) + "]}");
  }
  return problems;
}

std::vector<std::string> BoardNotes(const BoardConfig &config) {
  std::vector<std::string> notes;
  bool in_image = false;
  if (!config.flash.image_file.empty()) {
    std::error_code error;
    uint64_t size = std::filesystem::file_size(config.flash.image_file, error);
    // An image ends at the top of the window, so it covers the version table when its first byte
    // lies at or below kVersionTableAddress. A file whose size cannot be read, or that is larger
    // than the window, counts as not covering it.
    in_image = !error && size <= kFlashWindowSize && kFlashWindowBase + kFlashWindowSize - size <= kVersionTableAddress;
  }
  if (!config.version_table.present && !in_image)
    notes.push_back("version_table: nothing at " + Hex(kVersionTableAddress) +
                    ", so the driver reads erased flash for the identity texts, up to the top of the window");
  return notes;
}

AssembledBoard AssembleBoard(World &world, const BoardConfig &config) {
  AssembledBoard board;
  board.image_path = BoardImagePath(config);

  // The same order as the built-in board, so handles and protocol instances come out alike.
  world.firmware().SetDxeServicesPublished(config.protocols.dxe_services);
  auto &registration = world.AddComponent<PointerRegistrationProtocol>(world);
  Arrive(board, config.protocols.pointer_registration, "pointer registration protocol",
         [&registration] { registration.Install(); });

  AddFlash(world, config);

  world.set_tsc_hz(config.timing.tsc_hz);
  world.bus().cost() = config.timing.cost;
  if (config.timing.pm_timer) {
    auto &timer = world.AddDevice<AcpiPmTimer>(world.pcie(), config.timing.pm_timer_base, config.timing.pm_timer_count);
    timer.Map(world.bus());
    // ICH9's ACPI block goes wherever its base register points.
    if (auto *ich9 = dynamic_cast<Ich9LpcBridge *>(world.pcie().At(LpcBridge::kAddress))) {
      ich9->OnAcpiBlockMoved([&timer](uint16_t base) { timer.MoveTo(base); });
      timer.MoveTo(ich9->AcpiBlockBase());
    }
  }
  if (!config.pcie_window) {
    world.bus().Unmap(world.pcie());
    auto &nothing = world.AddDevice<Unassigned>(config.pcie_nothing_reads);
    world.bus().MapUnassigned(AddressSpace::kMemory, kPcieConfigBase, kPcieConfigSize, nothing);
  }
  for (const NothingDecodesConfig &range : config.nothing_decodes)
    world.bus().MapUnassigned(AddressSpace::kIo, range.port, range.count, world.AddDevice<Unassigned>(range.reads));
  if (config.timing.tsc_table) {
    // Pool of the firmware's own, as a platform driver before this one would leave it.
    void *hz = nullptr;
    if (world.firmware().memory().AllocatePool(EfiBootServicesData, sizeof(uint64_t), &hz, "platform") == EFI_SUCCESS) {
      *static_cast<uint64_t *>(hz) = config.timing.tsc_hz;
      world.firmware().InstallConfigurationTable(gTscFrequencyTableGuid, hz);
    }
  }
  auto &hii = world.AddComponent<HiiDatabase>(world);
  Arrive(board, config.protocols.hii, "HII database and string protocols", [&hii] { hii.Install(); });

  auto &smm = world.AddComponent<SmmCore>(world);
  Arrive(board, config.protocols.smm, "SMM base 2 protocol", [&smm] { smm.Install(); });
  auto &communication = world.AddComponent<SmmCommunication>(world);
  Arrive(board, config.protocols.smm_communication, "SMM communication protocol",
         [&communication] { communication.Install(); });
  auto &lock_box_handler = world.AddComponent<LockBoxHandler>(world);
  lock_box_handler.set_smm_requests_after_lock(config.protocols.smm_requests_after_lock);
  lock_box_handler.set_smm_requests_in_smram(config.protocols.smm_requests_in_smram);
  // Registered last, it is registered when ready-to-lock is installed.
  if (config.protocols.smm_lock_first) smm.RegisterLockHandler();

  for (const PciFunctionConfig &function : config.pci) AddPciFunction(world, function);

  auto &pcd = world.AddComponent<PcdDatabase>();
  for (const PcdEntryConfig &entry : config.pcd) {
    if (entry.type == PcdType::kPointer)
      pcd.SetBytes(entry.space, entry.token, entry.bytes, entry.max_size);
    else
      pcd.SetNumber(entry.space, entry.token, entry.type, entry.value);
    if (entry.refuse_writes) pcd.RefuseWrites(entry.space, entry.token);
  }
  Arrive(board, config.protocols.pcd, "PCD protocol", [&pcd] { pcd.Install(); });

  auto &settings = world.AddComponent<PlatformSettings>(world);
  for (const auto &[offset, value] : config.platform_settings) settings.SetByte(offset, value);
  Arrive(board, config.protocols.platform_settings, "platform settings protocol", [&settings] { settings.Install(); });

  world.AddComponent<PciIoProtocols>(world).ExposeAll();
  Arrive(board, config.protocols.dxe_smm_ready_to_lock, "DXE SMM ready-to-lock protocol",
         [&smm] { smm.SignalDxeSmmReadyToLock(); });
  return board;
}

// The slash alone tells a path from a variant name: "./test.efi" is used as it stands, while
// "test.efi" is handed to ImagePath as a variant.
std::string BoardImagePath(const BoardConfig &config) {
  if (config.image.empty()) return ImagePath();
  if (config.image.find('/') != std::string::npos) return config.image;
  return ImagePath(config.image);
}

// Knows the short names only; ReadPcd tries the text as a GUID when this returns nothing.
std::optional<EFI_GUID> PcdSpaceByName(const std::string &name) {
  for (const NamedSpace &space : kSpaces)
    if (name == space.name) return space.guid;
  return std::nullopt;
}

std::string PcdSpaceName(const EFI_GUID &space) {
  for (const NamedSpace &named : kSpaces)
    if (named.guid == space) return named.name;
  return GuidToString(space);
}

// The switch has no default, so a compiler can warn about an enumerator without a case; the "?" is
// for values outside the enum.
const char *ArrivalName(Arrival arrival) {
  switch (arrival) {
    case Arrival::kAtLoad: return "at-load";
    case Arrival::kLater: return "after-entry";
    case Arrival::kNever: return "never";
  }
  return "?";
}

// Inverts ArrivalName by comparing against its results, so each word is spelled in one place. A
// new Arrival also has to be added to this list, or its name will not be recognised.
std::optional<Arrival> ArrivalByName(const std::string &name) {
  for (Arrival a : {Arrival::kAtLoad, Arrival::kLater, Arrival::kNever})
    if (name == ArrivalName(a)) return a;
  return std::nullopt;
}

const char *PciKindName(PciKind kind) {
  switch (kind) {
    case PciKind::kPlain: return "plain";
    case PciKind::kSata: return "sata";
    case PciKind::kSubsystemId: return "subsystem-id";
  }
  return "?";
}

// Works like ArrivalByName: the match is exact and case-sensitive, and a new kind must be listed
// here as well as in PciKindName.
std::optional<PciKind> PciKindByName(const std::string &name) {
  for (PciKind k : {PciKind::kPlain, PciKind::kSata, PciKind::kSubsystemId})
    if (name == PciKindName(k)) return k;
  return std::nullopt;
}

}  // namespace sim

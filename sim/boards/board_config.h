// A board as plain data: every part of the world the simulator models, with the values a board
// file gives them. The built-in board's description and a board file's fill the same tree, and
// AssembleBoard turns either into a world, so a board file written from the built-in description
// boots exactly as the built-in board does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi/base_types.h"
#include "sim/boards/default_board.h"
#include "sim/chipset/bus.h"
#include "sim/chipset/flash_window.h"
#include "sim/chipset/pci_function.h"
#include "sim/chipset/spi_flash.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pcd_database.h"

namespace sim {

class World;

// A power-on value of a configuration register.
struct PciRegisterConfig {
  uint16_t offset = 0;
  unsigned width = 4;  // bytes: 1, 2 or 4
  uint64_t value = 0;
};

enum class PciKind : uint8_t {
  kPlain,        // configuration space only
  kSata,         // the SATA controller model: mode, drives, enabled ports
  kSubsystemId,  // subsystem ID register that opens only while bit 0 of 0x80 is set
};

struct SataConfig {
  uint8_t sub_class = 0x06;      // 0x06 AHCI, 0x04 RAID, 0x01 IDE, or any other value
  uint8_t drives = 0;            // bit n: a drive on port n
  uint8_t enabled_ports = 0;     // as the firmware before this driver left them
};

struct PciFunctionConfig {
  PciAddress address;
  std::string name;
  PciKind kind = PciKind::kPlain;
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint32_t class_code = 0;  // base class << 16 | sub-class << 8 | programming interface
  uint8_t revision = 0;
  SataConfig sata;
  std::vector<PciRegisterConfig> registers;
};

struct FlashConfig {
  uint32_t spi_base_register = 0;  // LPC bridge SBASE as the firmware before the driver left it
  std::optional<SpiFlashConfig> spi_part;
  std::optional<uint8_t> descriptor_density0;  // none: no flash descriptor on the part
  std::optional<uint8_t> descriptor_density1;
  uint8_t spi_mode = 0;
  uint64_t spi_clock_hz = 20'000'000;  // the SPI bus clock a cycle's bits take their time at
  bool never_completes = false;
  std::vector<LpcFlashConfig> window_parts;
  // A firmware image file mapped into the flash window so that it ends at the top of 4 GiB.
  std::string image_file;
  // How much of the window below 4 GiB decodes (the machine's image size); below it nothing
  // decodes, and each byte of a read there answers outside_reads.
  uint64_t window_size = kFlashWindowSize;
  uint8_t outside_reads = 0x00;
};

struct VersionTableConfig {
  bool present = true;  // written into the flash window at its address
  std::string firmware_version;
  std::string product;
  std::string code_base_version;
};

struct TimingConfig {
  uint64_t tsc_hz = 0;
  AccessCost cost;
  bool pm_timer = true;
  uint16_t pm_timer_base = 0x400;
  uint32_t pm_timer_count = 0;
  // The TSC frequency table (tsc_hz) is in the configuration table before the driver loads.
  bool tsc_table = false;
};

// The LPC bridge at 0:31.0: the Atom bridge the driver is written for (ABASE bit 1 enables the
// ACPI block), or ICH9 as QEMU's q35 answers it (the enable in ACPI_CNTL, the block moving with
// its base register).
enum class LpcKind : uint8_t { kAtom, kIch9 };

// Ports nothing decodes on the machine, answered without fault.
struct NothingDecodesConfig {
  uint16_t port = 0;
  uint16_t count = 1;
  uint8_t reads = 0xFF;  // each byte of a read
};

struct PcdEntryConfig {
  EFI_GUID space{};
  uint64_t token = 0;
  PcdType type = PcdType::kUint64;
  uint64_t value = 0;               // numbers and booleans
  std::vector<uint8_t> bytes;       // pointer values
  size_t max_size = 0;              // pointer values: what SetPtr may grow it to, 0: its size
  bool refuse_writes = false;
};

// When each protocol the board offers appears. kLater installs it once the driver's entry has
// returned, so the driver sees it arrive through its notification.
struct ProtocolArrivals {
  bool dxe_services = true;  // the DXE services table in the configuration table
  Arrival pointer_registration = Arrival::kAtLoad;
  Arrival pcd = Arrival::kAtLoad;
  Arrival platform_settings = Arrival::kAtLoad;
  Arrival hii = Arrival::kAtLoad;
  Arrival smm = Arrival::kAtLoad;                // EFI_SMM_BASE2_PROTOCOL
  Arrival smm_communication = Arrival::kAtLoad;  // with the lock box handler behind it
  // DXE SMM ready-to-lock. At load, as for a driver loaded from the shell, a load option or an
  // option ROM; never: the board leaves it to the lock sequence of `tolvane-sim s3` or a test.
  Arrival dxe_smm_ready_to_lock = Arrival::kNever;
  // The firmware's own DXE SMM ready-to-lock handler that locks SMM: registered first (before
  // the driver loads, as when the driver is dispatched after the SMM IPL) or last (after its entry).
  bool smm_lock_first = false;
  // The lock box handler's answer, once SMM is locked, to a save, update or set-attributes
  // request from code in SMM (through SmiManage): carried out, or refused as the handler refuses
  // requests from outside SMM.
  SmmRequestsAfterLock smm_requests_after_lock = SmmRequestsAfterLock::kCarryOut;
  // The lock box handler's answer, before and after the lock, to a request from code in SMM whose
  // buffer lies in SMRAM: answered, or ignored as OVMF's handler ignores it.
  SmmRequestsInSmram smm_requests_in_smram = SmmRequestsInSmram::kAnswer;
};

struct BoardConfig {
  std::string name;
  std::string description;
  // The image to load: "" the product image, else a variant name (of the run's image kind) or a
  // path to a .so or .efi.
  std::string image;

  ProtocolArrivals protocols;
  TimingConfig timing;
  uint16_t acpi_base_register = 0;  // LPC bridge ABASE
  LpcKind lpc_kind = LpcKind::kAtom;
  uint8_t acpi_control = 0;  // ICH9's ACPI_CNTL
  // The PCI Express configuration window at 0xE0000000 decodes; false: nothing decodes there and
  // each byte of a read answers pcie_nothing_reads.
  bool pcie_window = true;
  uint8_t pcie_nothing_reads = 0x00;
  std::vector<NothingDecodesConfig> nothing_decodes;
  FlashConfig flash;
  VersionTableConfig version_table;
  std::vector<PciFunctionConfig> pci;
  std::vector<PcdEntryConfig> pcd;
  std::vector<std::pair<uint16_t, uint8_t>> platform_settings;  // offset, byte
  // Chipset service calls made before SMM is locked, as `tolvane-sim call` takes them
  // ("program-subsystem-id 0 29 0 0x8086 0x0F34 0x72708086").
  std::vector<std::string> before_lock;
  // Chipset service calls an SMM instance of the driver makes after it took the table over at SMM
  // ready-to-lock, in SMM and after ExitBootServices, in the same form.
  std::vector<std::string> after_lock;
};

// The built-in board, as BuildDefaultBoard builds it.
BoardConfig DefaultBoardConfig();

// What a board still has to do once the world is built: the protocols that come late.
struct AssembledBoard {
  struct LateInstall {
    std::string what;
    std::function<void()> install;
  };
  std::vector<LateInstall> after_entry;
  std::string image_path;
  // Installs what comes after the entry; returns what was installed.
  std::vector<std::string> InstallLate();
};

// Problems AssembleBoard would meet (a part name no catalogue holds, a function placed twice, a
// flash image that cannot be read): each message names the key it is about.
std::vector<std::string> CheckBoardConfig(const BoardConfig &config);

// What is legal but makes a boot unusual, each message naming its key: no version data table
// where the driver reads it (it then scans the erased flash window to its top, byte by byte).
std::vector<std::string> BoardNotes(const BoardConfig &config);

// Builds the board into an empty world. The config must have passed CheckBoardConfig.
AssembledBoard AssembleBoard(World &world, const BoardConfig &config);

// The host image path a config names.
std::string BoardImagePath(const BoardConfig &config);

// Token spaces by the short names board files use ("sata", "irq-routing", "boot-script").
std::optional<EFI_GUID> PcdSpaceByName(const std::string &name);
std::string PcdSpaceName(const EFI_GUID &space);  // the short name, or the GUID's text

const char *ArrivalName(Arrival arrival);  // "at-load", "after-entry", "never"
std::optional<Arrival> ArrivalByName(const std::string &name);
const char *PciKindName(PciKind kind);  // "plain", "sata", "subsystem-id"
std::optional<PciKind> PciKindByName(const std::string &name);

}  // namespace sim

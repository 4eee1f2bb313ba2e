// The built-in board: a realistic platform of this system-on-chip, what tolvane-sim runs when it
// is given no board file.
#pragma once

namespace sim {

class World;

// When a protocol of the board appears: before the driver loads, later (installed by the test or
// the board's script), or never.
enum class Arrival { kAtLoad, kLater, kNever };

struct BoardOptions {
  Arrival pointer_registration = Arrival::kAtLoad;
  Arrival pcd = Arrival::kAtLoad;
  Arrival platform_settings = Arrival::kAtLoad;
  Arrival hii = Arrival::kAtLoad;
};

void BuildDefaultBoard(World &world, const BoardOptions &options = {});

// The firmware part of the board: DXE services in the configuration table, the pointer
// registration protocol.
void AddDefaultFirmware(World &world, const BoardOptions &options);

// The chipset services part: the SATA controller, network controllers, the configuration database,
// the platform settings, and a PCI I/O handle for every PCI function placed before it.
void AddDefaultServices(World &world, const BoardOptions &options);

// The timing and identity part: the ACPI power-management timer, the TSC frequency, the HII
// database and string protocols, and the version data table in the flash image.
void AddDefaultStrings(World &world, const BoardOptions &options);

// The S3 part: SMM (base 2 protocol, SMRAM, the lock sequence on demand), SMM communication with
// the lock box handler, and the 8086:0F34 function with its lockable subsystem ID register.
void AddDefaultS3(World &world, const BoardOptions &options);

// The flash part: the LPC bridge (SPI and ACPI bases), the SPI controller with a Winbond W25Q64BV
// and its flash descriptor, and the flash window (sim/boards/flash_board.h).
void AddDefaultFlash(World &world, const BoardOptions &options);

}  // namespace sim

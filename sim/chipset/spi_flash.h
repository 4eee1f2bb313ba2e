// An SPI NOR flash part on the SPI controller's chip select. Each command is one chip-select
// cycle: the opcode, a 24-bit address when the command takes one, then data bytes in one
// direction. The part knows how each of its commands is framed, so a controller that frames one
// wrongly can be told. An opcode the part does not know is ignored: it leaves the data line
// undriven, and the controller reads what the pull-up gives (0xFF).
//
// Commands: 0x9F JEDEC read-ID (1 to 4 bytes, then undriven), 0x90 and 0xAB legacy read-ID
// (3 address bytes, then manufacturer and device, repeated; only on parts that have them), 0x03
// read, 0x05 read status, 0x06 write enable, 0x04 write disable, 0x50 enable status write, 0x01
// write status, 0x02 page program, 0x20 and 0xD7 4 KB erase, 0xD8 64 KB erase, 0xDB 256-byte page
// erase. Program, erase and status writes need the write-enable latch, as on the real parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class SpiData : uint8_t { kNone, kFromPart, kToPart };

struct SpiCommandFrame {
  bool known = false;
  bool address = false;
  SpiData data = SpiData::kNone;
};

struct SpiFlashConfig {
  std::string vendor;
  std::string name;
  std::vector<uint8_t> jedec_id;   // answered to 0x9F in this order; empty: the part has no 0x9F
  std::vector<uint8_t> legacy_id;  // manufacturer, device for 0x90 and 0xAB; empty: neither
  uint32_t size = 0;               // bytes
  // A broken bus: every byte read is this value and no command reaches the part.
  std::optional<uint8_t> stuck_bus;
};

struct SpiCommandRecord {
  uint8_t opcode;
  uint32_t address;
  size_t data_bytes;
};

class SpiFlash {
 public:
  explicit SpiFlash(SpiFlashConfig config);

  const SpiFlashConfig &config() const { return config_; }
  SpiCommandFrame Frame(uint8_t opcode) const;

  // One chip-select cycle. `data` is filled by the part for kFromPart commands and read by it
  // for kToPart ones; for a command it does not know, what the controller reads is 0xFF.
  void Transfer(uint8_t opcode, uint32_t address, uint8_t *data, size_t count, bool to_part);

  // Power-on: the write-enable latch clears.
  void Reset();

  // Contents, outside any command (board set-up, the descriptor the controller fetches).
  void Load(uint32_t offset, const void *data, size_t size);
  uint8_t ContentByte(uint32_t offset) const;
  uint32_t ContentWord(uint32_t offset) const;  // little-endian

  uint8_t status() const { return status_; }
  bool write_enabled() const { return (status_ & kWriteEnableLatch) != 0; }
  // Every command the part received, in order.
  const std::vector<SpiCommandRecord> &history() const { return history_; }
  void ClearHistory() { history_.clear(); }

  static constexpr uint8_t kWriteEnableLatch = 0x02;

 private:
  void Erase(uint32_t address, uint32_t size);

  SpiFlashConfig config_;
  std::vector<uint8_t> contents_;  // grows as written; beyond it the part is erased (0xFF)
  uint8_t status_ = 0;
  bool status_write_enabled_ = false;  // 0x50 opens one status write without the latch
  std::vector<SpiCommandRecord> history_;
};

// Writes a flash descriptor to the start of `part` as the controller expects it: the signature
// at 0x10, the map words behind it, the component section at 0x30 with the density codes of the
// first and (when `density1` is given) the second component, the region section at 0x40.
void WriteFlashDescriptor(SpiFlash &part, uint8_t density0, std::optional<uint8_t> density1 = {});

inline constexpr uint32_t kFlashDescriptorSignature = 0x0FF0A55A;

}  // namespace sim

// The SPI flash controller: a 512-byte register window at the base the LPC bridge's SBASE
// register gives. Modelled as the driver relies on it, strictly:
//
//   0x04  HSFS     32  14 FDV: a valid flash descriptor was fetched from the part at power-on
//   0x08  FADDR    32  24:0 flash address of the cycle
//   0x10  FDATA0..15  32  data of the cycle, the first byte on the wire in bits 7:0 of FDATA0
//   0x90  SSFS     16  0 SCIP cycle in progress (read-only), 2 CDS done, 3 FCERR cycle error,
//                      4 AEL access error (2 to 4 cleared by writing 1)
//         SSFC     32  (with SSFS) 9 SCGO go (reads 0), 10 ACS atomic, 11 SPOP prefix slot,
//                      14:12 COP menu slot, 21:16 DBC data bytes minus one, 22 DS data phase,
//                      26:24 SCF clock
//   0x94  PREOP    16  prefix opcodes 0 (7:0) and 1 (15:8)
//   0x96  OPTYPE   16  two bits a slot, slot 0 in 1:0: 0 write (data to the part), 1 address
//   0x98  OPMENU0  32  slots 0 to 3;  0x9C OPMENU1 32 slots 4 to 7
//   0xB0  FDOC     32  14:12 section, 11:2 word index;  0xB4 FDOD 32 the selected word (read-only)
//   0xC4  LVSCC    32  1:0 erase size, 2 write granularity, 3 status write, 4 write enable
//                      prefix, 15:8 erase opcode;  0xC8 UVSCC the same bits
//   0xFC  MODE     8   3:2 mode field, the other bits kept
//
// Every register is reached with the width given; another width, a misaligned access, a write of
// a read-only register or of a reserved bit, or an offset with no register is a guest error.
// Setting SCGO starts a software-sequenced cycle: the opcode of the chosen menu slot, framed by
// its OPTYPE (address phase or not, data to or from the part), with DBC + 1 data bytes when DS is
// set, preceded on an atomic cycle by the chosen prefix opcode and followed by a status read. The
// cycle takes its bits' time at the SPI clock; then CDS is set and the bytes read are in FDATA
// (bytes past the count keep their value), or FCERR when no part is attached or the slot's type
// frames a command differently from how the part takes it (that also being a guest error).
// An opcode the platform has blocked (BlockOpcode) never reaches the part: the cycle ends at once
// with CDS and AEL set, the access error logged and nothing read.
// Starting a cycle while one is in progress is a guest error and is ignored; so is a write to a
// register that programs the cycle (FADDR, FDATA, PREOP, OPTYPE, OPMENU, a control field of SSFC)
// while one is in progress, which also sets FCERR as the controller does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chipset/device.h"
#include "sim/chipset/spi_flash.h"

namespace sim {

inline constexpr uint64_t kSpiWindowSize = 0x200;

struct SpiRegisters {
  uint32_t faddr = 0;
  std::array<uint32_t, 16> fdata{};
  uint32_t ssfs_ssfc = 0;  // status in 7:0, control in 31:8
  uint16_t preop = 0;
  uint16_t optype = 0;
  uint32_t opmenu0 = 0;
  uint32_t opmenu1 = 0;
  uint32_t fdoc = 0;
  uint32_t lvscc = 0;
  uint32_t uvscc = 0;
  uint8_t mode = 0;

  uint8_t MenuOpcode(unsigned slot) const { return uint8_t((slot < 4 ? opmenu0 : opmenu1) >> (8 * (slot % 4))); }
  uint8_t SlotType(unsigned slot) const { return uint8_t((optype >> (2 * slot)) & 3); }
  uint8_t Prefix(unsigned slot) const { return uint8_t(preop >> (8 * slot)); }
};

struct SpiCycle {
  uint64_t start_ns = 0;
  uint64_t end_ns = 0;
  unsigned slot = 0;
  uint8_t opcode = 0;
  uint8_t type = 0;
  bool atomic = false;
  std::optional<uint8_t> prefix;  // sent ahead of an atomic cycle
  uint32_t address = 0;
  unsigned data_bytes = 0;
  bool error = false;
  bool blocked = false;  // refused by the controller's protection: nothing went on the wire
  bool completed = false;
  std::vector<uint8_t> data;  // bytes read from the part
};

class SpiController : public Device {
 public:
  SpiController();

  std::string_view Name() const override { return "spi"; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  void Reset() override;
  std::string RegisterName(uint64_t offset, unsigned width) const override;

  // Board set-up. The part on the chip select (none: nothing answers and every cycle errors); the
  // descriptor is fetched from it at power-on, now and after every reset.
  SpiFlash &AttachFlash(SpiFlashConfig config);
  void DetachFlash();
  SpiFlash *flash() { return flash_.get(); }
  // A controller whose cycles never finish: SCIP stays set once a cycle has started.
  void set_never_completes(bool never) { never_completes_ = never; }
  void set_clock_hz(uint64_t hz) { clock_hz_ = hz; }
  void set_mode_power_on(uint8_t mode);
  // Cycles with this opcode are refused by the controller's protection (an access error).
  void BlockOpcode(uint8_t opcode) { blocked_.push_back(opcode); }

  // State, outside the trace.
  const SpiRegisters &registers() const { return regs_; }
  bool descriptor_valid() const { return descriptor_valid_; }
  bool busy() const { return (regs_.ssfs_ssfc & kScip) != 0; }
  const std::vector<SpiCycle> &cycles() const { return cycles_; }

  static constexpr uint32_t kScip = 1u << 0, kCds = 1u << 2, kFcerr = 1u << 3, kAel = 1u << 4;
  static constexpr uint32_t kScgo = 1u << 9, kAcs = 1u << 10, kSpop = 1u << 11;

 private:
  // Completes a cycle whose time has come.
  void Sync();
  void StartCycle();
  void FetchDescriptor();
  uint32_t DescriptorWord() const;
  void WriteControl(uint32_t value, uint32_t byte_mask);
  bool CheckAccess(uint64_t offset, unsigned width, bool write);
  bool ProgramsCycle(uint64_t offset, unsigned width, uint32_t value) const;

  SpiRegisters regs_;
  uint8_t mode_power_on_ = 0;
  std::unique_ptr<SpiFlash> flash_;
  bool descriptor_valid_ = false;
  bool never_completes_ = false;
  uint64_t clock_hz_ = 20'000'000;
  std::vector<SpiCycle> cycles_;
  std::optional<size_t> pending_;  // index into cycles_ of the cycle in progress
  std::vector<uint8_t> blocked_;
};

}  // namespace sim

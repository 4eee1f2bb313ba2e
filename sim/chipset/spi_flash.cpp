/*
 * Models the flash part as a byte array with a status register, driven one command at a time.
 * Frame says how a command is shaped, and Transfer uses it to choose between answering a read and
 * changing state. Changes to the array depend on the write-enable latch, which a separate earlier
 * command must set. Load and the Content methods reach the same array directly, ignoring the latch
 * and leaving no history.
 */
#include "sim/chipset/spi_flash.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Serves both as the level of an undriven line and as the value of erased flash.
constexpr uint8_t kUndriven = 0xFF;
constexpr uint32_t kPageSize = 256;

}  // namespace

// Transfer picks legacy ID bytes with an index of 0 or 1, so exactly two must exist. An empty ID
// passes, and Frame then reports its command as unknown.
SpiFlash::SpiFlash(SpiFlashConfig config) : config_(std::move(config)) {
  if (config_.jedec_id.size() > 4 || (!config_.legacy_id.empty() && config_.legacy_id.size() != 2)) {
    std::fprintf(stderr, "sim: SPI part %s: a JEDEC ID has 1 to 4 bytes, a legacy ID 2\n", config_.name.c_str());
    std::abort();
  }
}

SpiCommandFrame SpiFlash::Frame(uint8_t opcode) const {
  // A stuck bus makes every opcode unknown, so the controller finds no framing mismatch to report.
  if (config_.stuck_bus) return {};
  switch (opcode) {
    case 0x9F: return {!config_.jedec_id.empty(), false, SpiData::kFromPart};
    case 0x90:
    case 0xAB: return {!config_.legacy_id.empty(), true, SpiData::kFromPart};
    case 0x03: return {true, true, SpiData::kFromPart};
    case 0x05: return {true, false, SpiData::kFromPart};
    case 0x04:
    case 0x06:
    case 0x50: return {true, false, SpiData::kNone};
    case 0x01: return {true, false, SpiData::kToPart};
    case 0x02: return {true, true, SpiData::kToPart};
    case 0x20:
    case 0xD7:
    case 0xD8:
    case 0xDB: return {true, true, SpiData::kNone};
    default: return {};
  }
}

void SpiFlash::Transfer(uint8_t opcode, uint32_t address, uint8_t *data, size_t count, bool to_part) {
  if (config_.stuck_bus) {
    if (!to_part) std::fill(data, data + count, *config_.stuck_bus);
    return;
  }
  SpiCommandFrame frame = Frame(opcode);
  if (!frame.known) {
    if (!to_part) std::fill(data, data + count, kUndriven);
    return;
  }
  // Reached only by known commands on a working bus; other opcodes leave no record.
  history_.push_back(SpiCommandRecord{opcode, address, count});
  if (frame.data == SpiData::kFromPart && !to_part) {
    for (size_t i = 0; i < count; ++i) {
      switch (opcode) {
        case 0x9F: data[i] = i < config_.jedec_id.size() ? config_.jedec_id[i] : kUndriven; break;
        case 0x90:
        // The low address bit picks the first byte: address 0 gives manufacturer then device,
        // address 1 the reverse.
        case 0xAB: data[i] = config_.legacy_id[(address + i) & 1]; break;
        case 0x03: data[i] = ContentByte(uint32_t(address + i)); break;
        case 0x05: data[i] = status_; break;
      }
    }
    return;
  }
  bool latched = write_enabled();
  switch (opcode) {
    case 0x06: status_ |= kWriteEnableLatch; return;
    case 0x04: status_ &= ~kWriteEnableLatch; return;
    case 0x50: status_write_enabled_ = true; return;
    case 0x01:
      // Bits 1:0 keep their value, so a status write cannot set or clear the latch through its
      // data.
      if ((latched || status_write_enabled_) && to_part && count > 0)
        status_ = uint8_t((status_ & 0x03) | (data[0] & 0xFC));
      // The permission from 0x50 is used up even when the write carried no data.
      status_write_enabled_ = false;
      break;
    case 0x02:
      if (latched && to_part) {
        // A page program wraps within its 256-byte page and can only clear bits.
        uint32_t page = address & ~(kPageSize - 1);
        // Four bytes programmed at 0x1FE land at 0x1FE, 0x1FF, 0x100 and 0x101. Programming 0x3C
        // over 0xF0 leaves 0x30.
        for (size_t i = 0; i < count; ++i) {
          uint32_t at = page + ((address + uint32_t(i)) & (kPageSize - 1));
          uint8_t value = uint8_t(ContentByte(at) & data[i]);
          Load(at, &value, 1);
        }
      }
      break;
    case 0x20:
    case 0xD7:
      if (latched) Erase(address, 0x1000);
      break;
    case 0xD8:
      if (latched) Erase(address, 0x10000);
      break;
    case 0xDB:
      if (latched) Erase(address, 0x100);
      break;
    // A read command sent with data towards the part ends here and keeps the latch.
    default: return;
  }
  // The latch drops after each program, erase or status write, whether or not it took effect, so
  // the next one needs its own 0x06.
  status_ &= ~kWriteEnableLatch;
}

// The size must be a power of two for the mask to find the block start: a 4 KB erase at 0x12345
// covers 0x12000 to 0x12FFF. Bytes not yet stored already read as erased, so only the stored part
// is filled.
void SpiFlash::Erase(uint32_t address, uint32_t size) {
  uint32_t base = address & ~(size - 1);
  if (base >= contents_.size()) return;
  uint32_t end = std::min<uint32_t>(base + size, uint32_t(contents_.size()));
  std::fill(contents_.begin() + base, contents_.begin() + end, kUndriven);
}

// Contents, history and the other status bits survive.
void SpiFlash::Reset() {
  status_ &= ~kWriteEnableLatch;
  status_write_enabled_ = false;
}

// Replaces bytes outright, so it can set bits that a page program cannot. A configured size of 0
// means no limit; otherwise the sum is taken in 64 bits so that it cannot wrap past the check.
void SpiFlash::Load(uint32_t offset, const void *data, size_t size) {
  if (config_.size != 0 && uint64_t(offset) + size > config_.size) {
    std::fprintf(stderr, "sim: SPI part %s: contents beyond its %u bytes\n", config_.name.c_str(), config_.size);
    std::abort();
  }
  // Any gap before offset is filled as erased flash.
  if (contents_.size() < offset + size) contents_.resize(offset + size, kUndriven);
  std::memcpy(contents_.data() + offset, data, size);
}

uint8_t SpiFlash::ContentByte(uint32_t offset) const {
  if (config_.size != 0) offset %= config_.size;  // the address wraps at the part's size
  return offset < contents_.size() ? contents_[offset] : kUndriven;
}

// Each byte wraps on its own, so a word may straddle the end of the part.
uint32_t SpiFlash::ContentWord(uint32_t offset) const {
  uint32_t word = 0;
  for (uint32_t i = 0; i < 4; ++i) word |= uint32_t(ContentByte(offset + i)) << (8 * i);
  return word;
}

// The words are copied in host byte order, which agrees with ContentWord on a little-endian host.
// A controller already holding the part notices the descriptor at its next Reset.
void WriteFlashDescriptor(SpiFlash &part, uint8_t density0, std::optional<uint8_t> density1) {
  auto put = [&](uint32_t offset, uint32_t word) { part.Load(offset, &word, sizeof word); };
  uint32_t components = density1 ? 2 : 1;
  // The bases must be multiples of 16, because the map stores them shifted right by four.
  constexpr uint32_t kComponentBase = 0x30, kRegionBase = 0x40, kMasterBase = 0x60;
  put(0x10, kFlashDescriptorSignature);
  // FLMAP0: 7:0 component base, 9:8 components minus one, 23:16 region base, 26:24 regions.
  put(0x14, (kComponentBase >> 4) | ((components - 1) << 8) | ((kRegionBase >> 4) << 16) | (2u << 24));
  // FLMAP1: 7:0 master base, 9:8 masters minus one.
  put(0x18, (kMasterBase >> 4));
  put(0x1C, 0);
  // FLCOMP: 2:0 first component's density, 5:3 second's.
  put(kComponentBase, uint32_t(density0 & 7) | (uint32_t(density1.value_or(0) & 7) << 3));
  // FLREG0 the descriptor (first 4 KB), FLREG1 the firmware, up to the end of the part: base in
  // 12:0 and limit in 28:16, both in 4 KB units.
  uint32_t last = part.config().size != 0 ? part.config().size / 0x1000 - 1 : 0;
  put(kRegionBase, 0x00000000);
  // For an 8 MiB part last is 0x7FF and the word is 0x07FF0001. With size 0 the limit is 0, below
  // the base of 1.
  put(kRegionBase + 4, (last << 16) | 0x0001);
  put(kMasterBase, 0);
}

}  // namespace sim

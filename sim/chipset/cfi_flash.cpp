// A flash part of the common flash interface with the Intel command set (primary command set
// 0x0001), byte-wide, as a machine's firmware flash: QEMU's q35 maps its code and variable store
// images as two such parts.
//
//   FF  read array          90  read identifier: manufacturer at offset 0, device at 1, block
//   98  CFI query                lock status (0: unlocked) at 2, the low byte of the offset selecting
//   70  read status (0x80: ready)    50  clear status (the mode stays)
//   10/40 program, 20 erase, E8 buffered program, 60 lock set-up, B0 suspend, D0 confirm: the part is
//   read-only here, so each is refused (a guest error) and the part stays in read-array mode.
//
// Any other command (the other command set's 0xAA/0x55 unlock cycles, its 0xF0 reset) is not a
// sequence this command set knows: the part returns to read-array mode, as QEMU's did.
#include <bit>

#include "sim/chipset/flash_window.h"

namespace sim {

namespace {

// The CFI query structure of a byte-wide part, by byte offset: "QRY", the primary command set,
// the device size as a power of two, the interface (x8 asynchronous), one erase block region.
constexpr uint64_t kCfiBlockSize = 0x1000;

uint8_t QueryByte(uint64_t offset, uint64_t part_size) {
  uint64_t blocks = (part_size + kCfiBlockSize - 1) / kCfiBlockSize;
  switch (offset) {
    case 0x10: return 'Q';
    case 0x11: return 'R';
    case 0x12: return 'Y';
    case 0x13: return 0x01;  // primary command set 0x0001, low byte first
    case 0x27: return uint8_t(std::bit_width(std::bit_ceil(part_size)) - 1);  // 2^n bytes
    case 0x2C: return 1;  // erase block regions
    case 0x2D: return uint8_t(blocks - 1);
    case 0x2E: return uint8_t((blocks - 1) >> 8);
    case 0x2F: return uint8_t(kCfiBlockSize >> 8);  // block size in units of 256 bytes
    case 0x30: return uint8_t(kCfiBlockSize >> 16);
    default: return 0;
  }
}

}  // namespace

std::string LpcFlash::CfiCommand(uint8_t value) {
  switch (value) {
    case 0xFF: mode_ = Mode::kReadArray; return {};
    case 0x90:
      mode_ = Mode::kReadId;
      ++id_entries_;
      return {};
    case 0x98: mode_ = Mode::kQuery; return {};
    case 0x70: mode_ = Mode::kReadStatus; return {};
    case 0x50: return {};
    case 0x10: case 0x40: case 0x20: case 0xE8: case 0x60: case 0xB0: case 0xD0:
      mode_ = Mode::kReadArray;
      return "a program, erase or lock command to a read-only part";
    default: mode_ = Mode::kReadArray; return {};
  }
}

bool LpcFlash::CfiAnswers(uint64_t address, uint8_t *value) const {
  if (address < config_.base || address - config_.base >= config_.size) return false;
  uint64_t offset = address - config_.base;
  switch (mode_) {
    case Mode::kReadId:
      *value = (offset & 0xFF) == 0 ? config_.manufacturer : (offset & 0xFF) == 1 ? config_.device : 0;
      return true;
    case Mode::kQuery: *value = QueryByte(offset & 0xFF, config_.size); return true;
    case Mode::kReadStatus: *value = 0x80; return true;
    default: return false;
  }
}

std::string LpcFlash::CfiModeName() const {
  switch (mode_) {
    case Mode::kReadId: return "identifier";
    case Mode::kQuery: return "query";
    case Mode::kReadStatus: return "status";
    default: return "array";
  }
}

}  // namespace sim

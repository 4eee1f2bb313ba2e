/*
 * Checks each register access, runs software-sequenced flash cycles and exposes the flash
 * descriptor. A go bit reaches StartCycle through Write and WriteControl; the exchange with the
 * part happens there at once, but its outcome is held in the cycle record. There is no timer: Read
 * and Write call Sync first, and Sync publishes the outcome once the virtual clock has passed the
 * cycle's end. SCIP and pending_ therefore belong together, set when a cycle starts and cleared
 * when it completes or on Reset.
 */
#include "sim/chipset/spi_controller.h"

#include <algorithm>
#include <cstdio>

#include "sim/hex.h"

namespace sim {

namespace {

enum : uint16_t {
  kHsfs = 0x04,
  kFaddr = 0x08,
  kFdata0 = 0x10,
  kFdataEnd = 0x50,
  kSsfs = 0x90,
  kPreop = 0x94,
  kOptype = 0x96,
  kOpmenu0 = 0x98,
  kOpmenu1 = 0x9C,
  kFdoc = 0xB0,
  kFdod = 0xB4,
  kLvscc = 0xC4,
  kUvscc = 0xC8,
  kMode = 0xFC,
};

constexpr uint32_t kFaddrReserved = 0xFE000000;
// Status 1 and 7:5, control 8, 15, 23 and 31:27.
constexpr uint32_t kSsfsReserved = 0xF8808000 | 0x100 | 0xE2;
constexpr uint32_t kSsfsStatusClear = 0x1C;
constexpr uint32_t kDataPhase = 1u << 22;
constexpr uint32_t kFdocReserved = 0xFFFF8003;
constexpr uint32_t kVsccBits = 0x0000FF1F;
constexpr uint32_t kLvsccLock = 1u << 23;
constexpr uint32_t kFlashAddressMask = 0x01FFFFFF;

// The access width in bytes is ANDed with widths, which works because widths are powers of two: 2
// | 4 accepts 16-bit and 32-bit accesses, while 4 alone refuses a 16-bit one.
struct RegisterInfo {
  uint16_t offset;
  unsigned widths;  // bit n set: an access of n bytes is accepted
  bool writable;
  const char *name;
};

// FDATA is absent because its sixteen words are recognised by range, before any lookup here.
constexpr RegisterInfo kRegisters[] = {
    {kHsfs, 4, false, "HSFS"},     {kFaddr, 4, true, "FADDR"},     {kSsfs, 2 | 4, true, "SSFS"},
    {kPreop, 2, true, "PREOP"},    {kOptype, 2, true, "OPTYPE"},   {kOpmenu0, 4, true, "OPMENU0"},
    {kOpmenu1, 4, true, "OPMENU1"}, {kFdoc, 4, true, "FDOC"},      {kFdod, 4, false, "FDOD"},
    {kLvscc, 4, true, "LVSCC"},    {kUvscc, 4, true, "UVSCC"},     {kMode, 1, true, "MODE"},
};

const RegisterInfo *FindRegister(uint64_t offset) {
  for (const RegisterInfo &info : kRegisters)
    if (info.offset == offset) return &info;
  return nullptr;
}

}  // namespace

SpiController::SpiController() { Reset(); }

void SpiController::set_mode_power_on(uint8_t mode) {
  mode_power_on_ = mode;
  regs_.mode = mode;
}

SpiFlash &SpiController::AttachFlash(SpiFlashConfig config) {
  flash_ = std::make_unique<SpiFlash>(std::move(config));
  FetchDescriptor();
  return *flash_;
}

void SpiController::DetachFlash() {
  flash_.reset();
  FetchDescriptor();
}

// The result is cached, so a descriptor written into the part after AttachFlash counts only from
// the next Reset.
void SpiController::FetchDescriptor() {
  descriptor_valid_ = flash_ != nullptr && flash_->ContentWord(0x10) == kFlashDescriptorSignature;
}

// Restores registers but keeps the cycle log, the blocked opcodes, the clock rate and
// never_completes_. A cycle cut short stays in the log with completed false.
void SpiController::Reset() {
  regs_ = SpiRegisters{};
  regs_.mode = mode_power_on_;
  pending_.reset();
  if (flash_) flash_->Reset();
  FetchDescriptor();
}

// On false the guest error has already been reported: Read then returns 0 and Write drops the
// value. The width must not be zero, as it divides the offset.
bool SpiController::CheckAccess(uint64_t offset, unsigned width, bool write) {
  const char *what = write ? "write" : "read";
  if (offset % width != 0) {
    GuestError(std::string("misaligned ") + what + std::to_string(8 * width) + " at +" + Hex(offset));
    return false;
  }
  if (offset >= kFdata0 && offset < kFdataEnd) {
    if (width == 4) return true;
    GuestError(std::string(what) + std::to_string(8 * width) + " of FDATA at +" + Hex(offset) + ": it is 32 bits wide");
    return false;
  }
  const RegisterInfo *info = FindRegister(offset);
  if (info == nullptr) {
    GuestError(std::string(what) + std::to_string(8 * width) + " at +" + Hex(offset) + ": no register there");
    return false;
  }
  if ((info->widths & width) == 0) {
    GuestError(std::string(what) + std::to_string(8 * width) + " of " + info->name + ": wrong width");
    return false;
  }
  if (write && !info->writable) {
    GuestError(std::string("write of ") + info->name + ": read-only here");
    return false;
  }
  return true;
}

// Tells Write which accesses would disturb a running cycle. FDOC, LVSCC, UVSCC and MODE play no
// part in one and stay writable throughout.
bool SpiController::ProgramsCycle(uint64_t offset, unsigned width, uint32_t value) const {
  if (offset >= kFdata0 && offset < kFdataEnd) return true;
  switch (offset) {
    case kFaddr:
    case kPreop:
    case kOptype:
    case kOpmenu0:
    case kOpmenu1: return true;
    case kSsfs: {
      // Clearing status bits is allowed; changing a control field is not.
      uint32_t control_lanes = (width == 2 ? 0xFFFFu : 0xFFFFFFFFu) & 0xFFFFFF00 & ~(kScgo | kSsfsReserved);
      // XOR with the current register finds changed fields only, so rewriting the same control
      // value passes. For a 16-bit write the mask comes to 0x7C00, bits 14:10; SCGO is left out
      // because WriteControl judges it itself.
      return ((value ^ regs_.ssfs_ssfc) & control_lanes) != 0;
    }
    default: return false;
  }
}

uint64_t SpiController::Read(uint64_t offset, unsigned width) {
  // Completing the cycle before the value is read lets a driver polling SSFS see SCIP drop.
  Sync();
  if (!CheckAccess(offset, width, false)) return 0;
  if (offset >= kFdata0 && offset < kFdataEnd) return regs_.fdata[(offset - kFdata0) / 4];
  switch (offset) {
    case kHsfs: return descriptor_valid_ ? 1u << 14 : 0;
    case kFaddr: return regs_.faddr;
    case kSsfs: return width == 2 ? (regs_.ssfs_ssfc & 0xFFFF) : regs_.ssfs_ssfc;
    case kPreop: return regs_.preop;
    case kOptype: return regs_.optype;
    case kOpmenu0: return regs_.opmenu0;
    case kOpmenu1: return regs_.opmenu1;
    case kFdoc: return regs_.fdoc;
    case kFdod: return DescriptorWord();
    case kLvscc: return regs_.lvscc;
    case kUvscc: return regs_.uvscc;
    case kMode: return regs_.mode;
  }
  return 0;
}

void SpiController::Write(uint64_t offset, unsigned width, uint64_t value) {
  Sync();
  if (!CheckAccess(offset, width, true)) return;
  uint32_t v = uint32_t(value);
  // Reports reserved bits and strips them from v, so the stored register never holds them.
  auto reserved = [&](const char *name, uint32_t mask) {
    if ((v & mask) != 0) GuestError(std::string("write of ") + Hex(v) + " to " + name + " sets reserved bits " + Hex(v & mask));
    v &= ~mask;
  };
  if (busy() && ProgramsCycle(offset, width, v)) {
    // The controller takes no change to the cycle it is running: it logs a cycle error instead.
    GuestError(std::string("write of ") + Hex(v) + " to " + RegisterName(offset, width) + " while a cycle is in progress");
    if (offset == kSsfs) {
      // The status clears and the go bit still take effect, while the control fields are replaced
      // by their current values. A go bit here makes WriteControl report a second guest error,
      // since the controller is busy.
      uint32_t kept = (v & (kSsfsStatusClear | kScgo)) | (regs_.ssfs_ssfc & 0xFFFFFF00);
      WriteControl(kept, width == 2 ? 0xFFFF : 0xFFFFFFFF);
    }
    // Set after WriteControl, so a 1 written to FCERR in this same access cannot clear the new
    // error.
    regs_.ssfs_ssfc |= kFcerr;
    return;
  }
  if (offset >= kFdata0 && offset < kFdataEnd) {
    regs_.fdata[(offset - kFdata0) / 4] = v;
    return;
  }
  switch (offset) {
    case kFaddr: reserved("FADDR", kFaddrReserved); regs_.faddr = v; return;
    case kSsfs: WriteControl(v, width == 2 ? 0xFFFF : 0xFFFFFFFF); return;
    case kPreop: regs_.preop = uint16_t(v); return;
    case kOptype: regs_.optype = uint16_t(v); return;
    case kOpmenu0: regs_.opmenu0 = v; return;
    case kOpmenu1: regs_.opmenu1 = v; return;
    case kFdoc: reserved("FDOC", kFdocReserved); regs_.fdoc = v; return;
    case kLvscc: reserved("LVSCC", ~(kVsccBits | kLvsccLock)); regs_.lvscc = v; return;
    case kUvscc: reserved("UVSCC", ~kVsccBits); regs_.uvscc = v; return;
    case kMode: regs_.mode = uint8_t(v); return;
  }
}

// The lanes mask marks the bits the access covers. A 16-bit write leaves bits 31:16 alone, so a go
// bit set that way uses the byte count and data phase of an earlier 32-bit write. For the status
// bits, writing 0x04 over 0x1C leaves 0x18.
void SpiController::WriteControl(uint32_t value, uint32_t lanes) {
  if ((value & lanes & kSsfsReserved) != 0)
    GuestError("write of " + Hex(value) + " to SSFS/SSFC sets reserved bits " + Hex(value & lanes & kSsfsReserved));
  value &= ~kSsfsReserved;
  uint32_t &reg = regs_.ssfs_ssfc;
  // Status bits 4:2 clear on a 1; SCIP is the controller's own.
  reg &= ~(value & lanes & kSsfsStatusClear);
  uint32_t control_lanes = lanes & 0xFFFFFF00;
  // The fields must be stored before StartCycle, which reads them from the register. SCGO is
  // dropped here, so it reads back as 0.
  reg = (reg & ~control_lanes) | (value & control_lanes & ~kScgo);
  if ((value & lanes & kScgo) == 0) return;
  if (busy()) {
    GuestError("SCGO set while a cycle is in progress");
    return;
  }
  StartCycle();
}

// With control 0x430000, slot 0 runs with a data phase of 3 + 1 = 4 bytes. If that slot has type
// 2, an address and data from the part, the wire carries 8 + 24 + 32 = 64 bits, which take 3200 ns
// at 20 MHz. An atomic cycle adds 24 bits, or 1200 ns.
void SpiController::StartCycle() {
  uint32_t control = regs_.ssfs_ssfc;
  SpiCycle cycle;
  cycle.slot = (control >> 12) & 7;
  cycle.opcode = regs_.MenuOpcode(cycle.slot);
  cycle.type = regs_.SlotType(cycle.slot);
  cycle.atomic = (control & kAcs) != 0;
  if (cycle.atomic) cycle.prefix = regs_.Prefix((control & kSpop) ? 1 : 0);
  cycle.address = regs_.faddr & kFlashAddressMask;
  cycle.data_bytes = (control & kDataPhase) ? ((control >> 16) & 0x3F) + 1 : 0;
  bool address_phase = (cycle.type & 2) != 0;
  bool to_part = (cycle.type & 1) != 0;

  uint64_t bits = 8 + (address_phase ? 24 : 0) + 8 * uint64_t(cycle.data_bytes);
  if (cycle.atomic) bits += 8 + 16;  // the prefix opcode before, the status read after
  cycle.start_ns = NowNs();
  cycle.end_ns = cycle.start_ns + bits * 1'000'000'000 / clock_hz_;

  // A blocked cycle is finished on the spot: SCIP is never raised and pending_ stays empty, so
  // Sync has nothing to complete.
  if (std::find(blocked_.begin(), blocked_.end(), cycle.opcode) != blocked_.end()) {
    cycle.blocked = true;
    cycle.completed = true;
    cycle.end_ns = cycle.start_ns;
    regs_.ssfs_ssfc |= kCds | kAel;
    cycles_.push_back(std::move(cycle));
    return;
  }
  // Without a part the cycle still takes its full time; the error shows as FCERR only when Sync
  // completes it.
  if (!flash_) {
    cycle.error = true;
  } else {
    SpiCommandFrame frame = flash_->Frame(cycle.opcode);
    SpiData direction = to_part ? SpiData::kToPart : SpiData::kFromPart;
    // An opcode the part does not know is not checked and simply runs. The data direction matters
    // only when there is a data phase.
    if (frame.known && (frame.address != address_phase || (cycle.data_bytes > 0 && frame.data != direction))) {
      GuestError("opcode " + Hex(cycle.opcode) + " in slot " + std::to_string(cycle.slot) + " has type " +
                 std::to_string(cycle.type) + (cycle.data_bytes > 0 ? " with a data phase" : "") +
                 ", but the part frames it " + (frame.address ? "with" : "without") + " an address and " +
                 (frame.data == SpiData::kNone ? "no data"
                                               : frame.data == SpiData::kToPart ? "data to the part" : "data from the part"));
      cycle.error = true;
    } else {
      // The prefix has to reach the part first: a write enable sent here sets the latch that the
      // main opcode needs.
      if (cycle.atomic) flash_->Transfer(*cycle.prefix, 0, nullptr, 0, true);
      std::vector<uint8_t> bytes(cycle.data_bytes);
      // Byte 5, for example, comes from bits 15:8 of FDATA1. The count is at most 64, which just
      // fills the sixteen words.
      for (unsigned i = 0; to_part && i < cycle.data_bytes; ++i) bytes[i] = uint8_t(regs_.fdata[i / 4] >> (8 * (i % 4)));
      flash_->Transfer(cycle.opcode, cycle.address, bytes.data(), bytes.size(), to_part);
      // Left empty for writes to the part, so Sync does not touch FDATA for them.
      if (!to_part) cycle.data = std::move(bytes);
      if (cycle.atomic) {
        // The status value is discarded; the read is issued so that the part sees the whole atomic
        // sequence.
        uint8_t status = 0;
        flash_->Transfer(0x05, 0, &status, 1, false);
      }
    }
  }
  regs_.ssfs_ssfc |= kScip;
  cycles_.push_back(std::move(cycle));
  // An index stays valid when cycles_ grows and reallocates, where a pointer might not.
  pending_ = cycles_.size() - 1;
}

void SpiController::Sync() {
  if (!pending_ || never_completes_) return;
  SpiCycle &cycle = cycles_[*pending_];
  if (NowNs() < cycle.end_ns) return;
  cycle.completed = true;
  regs_.ssfs_ssfc &= ~kScip;
  // A failed cycle sets FCERR without CDS and leaves FDATA as it was.
  if (cycle.error) {
    regs_.ssfs_ssfc |= kFcerr;
  } else {
    regs_.ssfs_ssfc |= kCds;
    // Merges byte by byte: a 5-byte read replaces FDATA0 and bits 7:0 of FDATA1, and keeps bits
    // 31:8.
    for (size_t i = 0; i < cycle.data.size(); ++i) {
      uint32_t &word = regs_.fdata[i / 4];
      unsigned shift = 8 * (i % 4);
      word = (word & ~(0xFFu << shift)) | (uint32_t(cycle.data[i]) << shift);
    }
  }
  // Uses the computed end time, so the span does not stretch when the driver polls late.
  Span("SPI cycle " + Hex(cycle.opcode), cycle.start_ns, cycle.end_ns);
  pending_.reset();
}

// Section bases are stored in 16-byte units. With the map WriteFlashDescriptor writes, FDOC 0x2004
// selects section 2, index 1: base 0x04 << 4 = 0x40, plus 4, reads the word at 0x44.
uint32_t SpiController::DescriptorWord() const {
  if (!descriptor_valid_ || !flash_) return 0;
  unsigned section = (regs_.fdoc >> 12) & 7;
  unsigned index = (regs_.fdoc >> 2) & 0x3FF;
  uint32_t map0 = flash_->ContentWord(0x14);
  uint32_t map1 = flash_->ContentWord(0x18);
  uint32_t base;
  switch (section) {
    case 0: base = 0x10; break;                          // signature and map
    case 1: base = (map0 & 0xFF) << 4; break;            // components
    case 2: base = ((map0 >> 16) & 0xFF) << 4; break;    // regions
    case 3: base = (map1 & 0xFF) << 4; break;            // masters
    default: return 0;
  }
  return flash_->ContentWord(base + 4 * index);
}

// An offset with no register gives an empty string.
std::string SpiController::RegisterName(uint64_t offset, unsigned width) const {
  if (offset >= kFdata0 && offset < kFdataEnd) return "FDATA" + std::to_string((offset - kFdata0) / 4);
  if (offset == kSsfs) return width == 2 ? "SSFS" : "SSFS/SSFC";
  const RegisterInfo *info = FindRegister(offset);
  return info != nullptr ? info->name : std::string();
}

}  // namespace sim

/*
 * Serves the firmware image below 4 GiB and lays the flash parts' command modes over it. A bus
 * write does not alter the image: it goes as a command to the parts that decode the address and
 * can change their mode. A read fetches each image byte, then lets the first part with an answer
 * replace it. The image is filled through WriteImage into pages created on demand.
 * EnsureFlashWindow finds or creates the window, and Decode changes how much of the address space
 * it covers.
 */
#include "sim/chipset/flash_window.h"

#include <cstdio>
#include <cstdlib>

#include "sim/chipset/bus.h"
#include "sim/chipset/unassigned.h"
#include "sim/world.h"
#include "sim/hex.h"

namespace sim {

// The ID and unlock addresses are tested separately because they may lie outside the part's own
// array range.
bool LpcFlash::Decodes(uint64_t address) const {
  if (address >= config_.base && address - config_.base < config_.size) return true;
  if (config_.protocol == LpcFlashProtocol::kJedec) return address == config_.unlock1 || address == config_.unlock2;
  return address == config_.id_address;
}

// Returns the reason a command was refused, or an empty string; Write turns a reason into a guest
// error. The firmware hub protocol acts on a single write at any decoded address, while JEDEC
// needs a sequence at the two unlock addresses.
std::string LpcFlash::Command(uint64_t address, uint8_t value) {
  if (config_.protocol == LpcFlashProtocol::kCfiIntel) return CfiCommand(value);
  if (config_.protocol == LpcFlashProtocol::kFirmwareHub) {
    switch (value) {
      case 0x90:
        mode_ = Mode::kReadId;
        ++id_entries_;
        break;
      case 0x70: mode_ = Mode::kReadStatus; break;
      case 0x50: break;  // clear status: nothing to clear, the mode stays
      default: mode_ = Mode::kReadArray; break;  // 0xFF, and commands the part does not know
    }
    return {};
  }
  const bool at1 = address == config_.unlock1, at2 = address == config_.unlock2;
  // A broken sequence starts over when the breaking write is itself a first unlock cycle.
  auto restart = [&] { mode_ = (at1 && value == 0xAA) ? Mode::kUnlock1 : Mode::kReadArray; };
  // Entry is 0xAA at unlock1, 0x55 at unlock2, 0x90 at unlock1. Thanks to restart, AA, AA, 55, 90
  // still enters: the second AA counts as a new first cycle.
  switch (mode_) {
    case Mode::kReadArray: restart(); break;
    case Mode::kUnlock1:
      if (at2 && value == 0x55) mode_ = Mode::kUnlock2;
      else restart();
      break;
    case Mode::kUnlock2:
      if (at1 && value == 0x90) {
        mode_ = Mode::kSoftwareId;
        ++id_entries_;
      } else {
        restart();
      }
      break;
    // In ID mode a lone 0xF0 at any decoded address leaves, as does the full AA, 55, F0 sequence.
    // Other writes are ignored.
    case Mode::kSoftwareId:
      if (value == 0xF0) mode_ = Mode::kReadArray;
      else if (at1 && value == 0xAA) mode_ = Mode::kExitUnlock1;
      break;
    case Mode::kExitUnlock1:
      // A broken exit sequence falls back to ID mode, not to the array, because the part has not
      // left identification yet.
      if (value == 0xF0) mode_ = Mode::kReadArray;
      else mode_ = (at2 && value == 0x55) ? Mode::kExitUnlock2 : Mode::kSoftwareId;
      break;
    case Mode::kExitUnlock2: mode_ = value == 0xF0 ? Mode::kReadArray : Mode::kSoftwareId; break;
    default: mode_ = Mode::kReadArray; break;
  }
  return {};
}

// False means the part has nothing to say and *value is untouched, so the caller's image byte
// stands. While identifying, two addresses are overridden and the rest of the array stays
// readable.
bool LpcFlash::Answers(uint64_t address, uint8_t *value) const {
  if (config_.protocol == LpcFlashProtocol::kCfiIntel) return CfiAnswers(address, value);
  if (IdentifyMode()) {
    if (address == config_.id_address) {
      *value = config_.manufacturer;
      return true;
    }
    if (address == config_.id_address + 1) {
      *value = config_.device;
      return true;
    }
    return false;
  }
  if (mode_ == Mode::kReadStatus && address >= config_.base && address - config_.base < config_.size) {
    *value = 0x80;  // ready, no error
    return true;
  }
  return false;
}

uint64_t FlashWindow::Read(uint64_t offset, unsigned width) {
  // Valid only without parts, since a part could replace the byte.
  if (width == 1 && parts_.empty()) return ImageByte(base_ + offset);  // a scan of the image
  uint64_t value = 0;
  // Each byte is resolved on its own and placed little-endian. A 4-byte read at the ID address of
  // an identifying JEDEC part with manufacturer 0x11 and device 0x22, over image bytes of 0xFF,
  // gives 0xFFFF2211.
  for (unsigned i = 0; i < width; ++i) {
    uint64_t address = base_ + offset + i;
    uint8_t byte = ImageByte(address);
    for (const LpcFlash &part : parts_)
      if (part.Answers(address, &byte)) break;
    value |= uint64_t(byte) << (8 * i);
  }
  return value;
}

void FlashWindow::Write(uint64_t offset, unsigned width, uint64_t value) {
  uint64_t address = base_ + offset;
  // There is no break: parts that share an address all see the command, and an address no part
  // decodes is silently ignored.
  for (LpcFlash &part : parts_) {
    if (!part.Decodes(address)) continue;
    // A wide write is reported for each part that decodes it and leaves the part's mode unchanged.
    if (width != 1) {
      GuestError("write" + std::to_string(8 * width) + " of " + Hex(value) + " at " + Hex(address) + " to " +
                 part.config().name + ": flash commands are single bytes");
      continue;
    }
    std::string refused = part.Command(address, uint8_t(value));
    if (!refused.empty()) GuestError("write8 of " + Hex(value) + " at " + Hex(address) + " to " + part.config().name + ": " + refused);
  }
}

// Resets the parts but leaves pages_ alone, so the image outlives a reset as flash contents do.
void FlashWindow::Reset() {
  for (LpcFlash &part : parts_) part.Reset();
}

std::string FlashWindow::RegisterName(uint64_t offset, unsigned) const {
  uint64_t address = base_ + offset;
  for (const LpcFlash &part : parts_) {
    const LpcFlashConfig &c = part.config();
    // A CFI part answers by its mode wherever it decodes, so the mode is the register.
    if (c.protocol == LpcFlashProtocol::kCfiIntel) {
      // A CFI part that does not decode the address must not end the search, as a later part may.
      if (part.Decodes(address)) return c.name + " " + part.CfiModeName();
      continue;
    }
    if (c.protocol == LpcFlashProtocol::kJedec && address == c.unlock1) return c.name + " unlock 1";
    if (c.protocol == LpcFlashProtocol::kJedec && address == c.unlock2) return c.name + " unlock 2";
    if (address == c.id_address) return c.name + " ID";
  }
  return {};
}

void FlashWindow::WriteImage(uint64_t address, const void *data, size_t size) {
  if (address < kFlashWindowBase || address - kFlashWindowBase + size > kFlashWindowSize) {
    std::fprintf(stderr, "sim: image bytes at %s, size %zu, lie outside the flash window\n", Hex(address).c_str(), size);
    std::abort();
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  // The cache can also remember that a page is absent, and the loop below may create that very
  // page. ~0 matches no page index.
  cached_page_ = ~0ULL;
  for (size_t i = 0; i < size; ++i) {
    uint64_t at = address - kFlashWindowBase + i;
    auto [it, fresh] = pages_.try_emplace(at / kPage);
    // A new page starts erased, so bytes around the written ones read like those of a page that
    // does not exist.
    if (fresh) it->second.fill(kErased);
    it->second[at % kPage] = bytes[i];
  }
}

uint8_t FlashWindow::LookUpImageByte(uint64_t address) const {
  if (address < kFlashWindowBase || address - kFlashWindowBase >= kFlashWindowSize) return kErased;
  uint64_t at = address - kFlashWindowBase;
  auto it = pages_.find(at / kPage);
  // A null cached_ together with a matching cached_page_ means the page was looked up and is
  // absent.
  cached_ = it == pages_.end() ? nullptr : &it->second;
  cached_page_ = at / kPage;
  return cached_ == nullptr ? kErased : (*cached_)[at % kPage];
}

// Order matters: when two parts answer for the same byte, Read takes the one added first.
LpcFlash &FlashWindow::AddPart(LpcFlashConfig config) {
  parts_.emplace_back(std::move(config));
  return parts_.back();
}

void FlashWindow::Decode(Bus &bus, uint64_t size, uint8_t outside) {
  // The old range has to go first, or MapMemory would find the window overlapping itself and
  // abort.
  bus.Unmap(*this);
  // Ends the window at 4 GiB: a size of 0x400000 gives base 0xFFC00000. The bus passes offsets
  // from this base, so base_ and the mapping must change together.
  base_ = 0x100000000 - size;
  bus.MapMemory(base_, size, *this);
  if (base_ > kFlashWindowBase) {
    outside_ = std::make_unique<Unassigned>(outside);
    outside_->Attach(host());
    bus.MapUnassigned(AddressSpace::kMemory, kFlashWindowBase, base_ - kFlashWindowBase, *outside_);
  }
}

FlashWindow *FindFlashWindow(Bus &bus) {
  uint64_t offset = 0;
  // The window always decodes the top of 4 GiB, however much below it decodes too.
  auto *window = dynamic_cast<FlashWindow *>(bus.DeviceAt(0xFFFFFFFF, &offset));
  // Checks that the window's own base agrees with the bus mapping: base 0xFFC00000 plus offset
  // 0x3FFFFF is 0xFFFFFFFF. With no device there, or one of another type, the cast yields null.
  return window != nullptr && window->base() + offset == 0xFFFFFFFF ? window : nullptr;
}

// Returns an existing window, so repeated callers share one image and one set of parts. A new one
// is mapped over the full range until Decode resizes it.
FlashWindow &EnsureFlashWindow(World &world) {
  if (FlashWindow *window = FindFlashWindow(world.bus())) return *window;
  FlashWindow &window = world.AddDevice<FlashWindow>();
  world.bus().MapMemory(kFlashWindowBase, kFlashWindowSize, window);
  return window;
}

}  // namespace sim

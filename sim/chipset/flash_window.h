// The memory-mapped flash below 4 GiB (0xFF000000 to 0xFFFFFFFF): the firmware image as the
// processor reads it, and the LPC or firmware hub flash parts that decode command cycles there.
// A machine may decode less of it (only its image's size, up to 4 GiB): the rest is then nothing's.
//
// Reads return the image (erased bytes read 0xFF) except where a part in an identification mode
// answers: a JEDEC part in software-ID mode, or a firmware hub part after its read-identifier
// command, returns its manufacturer byte at its ID address and its device byte at the next one.
// Writes reach the parts that decode their address; a write no part decodes is dropped, as the
// read-only decode of an SPI-backed window drops it. Parts take byte-wide commands only: a wider
// write to an address a part decodes is a guest error.
//
// JEDEC software ID: AA to unlock address 1, 55 to unlock address 2, 90 to unlock address 1
// enters it; F0 anywhere, or AA 55 F0 on the unlock addresses, leaves it. Any other write breaks
// the unlock sequence and leaves the part in read-array mode. Firmware hub: 90 anywhere it decodes
// enters read-identifier mode, FF returns to read array, 70 reads the status (ready); a command it
// does not know returns it to read array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/chipset/device.h"

namespace sim {

class Bus;
class World;

inline constexpr uint64_t kFlashWindowBase = 0xFF000000;
inline constexpr uint8_t kErased = 0xFF;  // what erased flash reads
inline constexpr uint64_t kFlashWindowSize = 0x01000000;

enum class LpcFlashProtocol : uint8_t { kJedec, kFirmwareHub, kCfiIntel };

struct LpcFlashConfig {
  std::string vendor;
  std::string name;
  LpcFlashProtocol protocol = LpcFlashProtocol::kJedec;
  uint8_t manufacturer = 0;
  uint8_t device = 0;
  uint64_t base = 0;  // the part's memory range in the window
  uint64_t size = 0;
  uint64_t id_address = 0;  // manufacturer byte here, device byte at +1, while identifying
  uint64_t unlock1 = 0;     // JEDEC unlock cycle addresses
  uint64_t unlock2 = 0;
};

class LpcFlash {
 public:
  enum class Mode : uint8_t {
    kReadArray, kUnlock1, kUnlock2, kSoftwareId, kExitUnlock1, kExitUnlock2, kReadId, kReadStatus, kQuery
  };

  explicit LpcFlash(LpcFlashConfig config) : config_(std::move(config)) {}
  const LpcFlashConfig &config() const { return config_; }
  Mode mode() const { return mode_; }
  bool InReadArray() const { return mode_ == Mode::kReadArray; }
  bool Decodes(uint64_t address) const;
  // One byte command cycle at `address` (which the part decodes). A command the part refuses
  // outright (a program or erase on a read-only part) comes back as the guest error's text.
  std::string Command(uint64_t address, uint8_t value);
  // The byte the part drives at `address` instead of the image, if any.
  bool Answers(uint64_t address, uint8_t *value) const;
  void Reset() { mode_ = Mode::kReadArray; }
  // A CFI part's mode as a register name: "array", "identifier", "query" or "status".
  std::string CfiModeName() const;
  // Identification modes entered, for tests.
  unsigned id_entries() const { return id_entries_; }

 private:
  std::string CfiCommand(uint8_t value);
  bool CfiAnswers(uint64_t address, uint8_t *value) const;
  bool IdentifyMode() const { return mode_ == Mode::kSoftwareId || mode_ == Mode::kExitUnlock1 || mode_ == Mode::kExitUnlock2 || mode_ == Mode::kReadId; }

  LpcFlashConfig config_;
  Mode mode_ = Mode::kReadArray;
  unsigned id_entries_ = 0;
};

class FlashWindow : public Device {
 public:
  std::string_view Name() const override { return "flash"; }
  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;
  // Power-on: every part back in read-array mode; the image is non-volatile and stays.
  void Reset() override;
  std::string RegisterName(uint64_t offset, unsigned width) const override;
  bool NamesRegisters() const override { return !parts_.empty(); }

  // The image, by physical address, outside the trace. Erased bytes read 0xFF.
  void WriteImage(uint64_t address, const void *data, size_t size);
  uint8_t ImageByte(uint64_t address) const {
    uint64_t at = address - kFlashWindowBase;
    if (at / kPage == cached_page_) return cached_ == nullptr ? kErased : (*cached_)[at % kPage];
    return LookUpImageByte(address);
  }

  LpcFlash &AddPart(LpcFlashConfig config);
  // Decodes only the top `size` bytes below 4 GiB; the rest of the 16 MiB is nothing's, whose
  // reads answer `outside` in every byte.
  void Decode(Bus &bus, uint64_t size, uint8_t outside);
  uint64_t base() const { return base_; }
  void RemoveParts() { parts_.clear(); }
  std::deque<LpcFlash> &parts() { return parts_; }
  const std::deque<LpcFlash> &parts() const { return parts_; }

 private:
  static constexpr uint64_t kPage = 0x1000;
  uint8_t LookUpImageByte(uint64_t address) const;
  std::map<uint64_t, std::array<uint8_t, kPage>> pages_;  // by page number within the window
  // The page ImageByte looked up last (null: erased, the image holds nothing there), as a scan
  // reads one page byte after byte.
  mutable uint64_t cached_page_ = ~0ULL;
  mutable const std::array<uint8_t, kPage> *cached_ = nullptr;
  std::deque<LpcFlash> parts_;  // stable references as parts are added
  uint64_t base_ = kFlashWindowBase;  // the lowest address the window decodes
  std::unique_ptr<Device> outside_;
};

// The world's flash window, mapped over the whole window when it is not there yet.
FlashWindow &EnsureFlashWindow(World &world);
// The window mapped at 0xFF000000, or null.
FlashWindow *FindFlashWindow(Bus &bus);

}  // namespace sim

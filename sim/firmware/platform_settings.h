// The platform settings protocol that another firmware driver of the platform publishes: its
// second field points at a block of setting bytes, which a board or a test sets.
#pragma once

#include <array>
#include <cstdint>

#include "platform/protocols/platform_vendor.h"
#include "sim/world.h"

namespace sim {

class PlatformSettings : public Component {
 public:
  static constexpr size_t kBlockSize = 0x200;
  static constexpr size_t kEthernetPolicy = 111;  // 0 lets an Ethernet controller's policy flag be set

  explicit PlatformSettings(World &world);

  void SetByte(size_t offset, uint8_t value) { block_.at(offset) = value; }
  uint8_t Byte(size_t offset) const { return block_.at(offset); }
  std::array<uint8_t, kBlockSize> &block() { return block_; }

  EFI_STATUS Install();
  bool installed() const { return handle_ != nullptr; }
  PLATFORM_SETTINGS_PROTOCOL *interface() { return &protocol_; }

 private:
  World &world_;
  PLATFORM_SETTINGS_PROTOCOL protocol_{};
  std::array<uint8_t, kBlockSize> block_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim

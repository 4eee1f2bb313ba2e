// The platform's pointer registration protocol. It records every register and deregister call
// with the address it was given, in order, and holds the addresses registered and not yet
// deregistered: it will write through them later, so a second registration of one address and
// the deregistration of an address it does not hold are faults of the caller. A board installs it
// at load, later, or never.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/protocols/platform_vendor.h"
#include "sim/world.h"

namespace sim {

class PointerRegistrationProtocol : public Component {
 public:
  explicit PointerRegistrationProtocol(World &world);

  EFI_STATUS Install();
  bool installed() const { return handle_ != nullptr; }
  POINTER_REGISTRATION_PROTOCOL *interface() { return &instance_.protocol; }

  struct Call {
    bool deregister;
    uint64_t address;
    uint64_t time_ns;
  };
  const std::vector<Call> &calls() const { return calls_; }
  // Addresses registered, in order.
  std::vector<uint64_t> registered() const;
  std::vector<uint64_t> deregistered() const;
  // Addresses registered and not deregistered since, in the order they were registered.
  const std::vector<uint64_t> &held() const { return held_; }
  // The status the next register calls return.
  void set_register_status(EFI_STATUS status) { register_status_ = status; }

 private:
  struct Instance {
    POINTER_REGISTRATION_PROTOCOL protocol;
    PointerRegistrationProtocol *self;
  };
  static EFI_STATUS EFIAPI Register(VOID *address);
  static EFI_STATUS EFIAPI Deregister(VOID *address);

  World &world_;
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Call> calls_;
  std::vector<uint64_t> held_;
  EFI_STATUS register_status_ = EFI_SUCCESS;
};

}  // namespace sim

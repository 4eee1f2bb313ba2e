/*
 * Serves the register and deregister calls of guest code, keeping a time-stamped log of the calls
 * and a separate list of the addresses now held. Both entry points find the component through the
 * current world and log the call before deciding its outcome. The log therefore also contains
 * refused and repeated calls, while the held list changes only on success.
 */
#include "sim/firmware/pointer_registration.h"

#include <algorithm>

#include "platform/guids.h"
#include "sim/hex.h"

namespace sim {

PointerRegistrationProtocol::PointerRegistrationProtocol(World &world) : world_(world) {
  instance_.protocol.Register = &Register;
  instance_.protocol.Deregister = &Deregister;
  instance_.self = this;
}

EFI_STATUS PointerRegistrationProtocol::Install() {
  // One handle carries the protocol, so a second install changes nothing.
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  handle_ = world_.firmware().NewHandle("pointer registration");
  return world_.firmware().InstallProtocol(&handle_, gPointerRegistrationProtocolGuid, &instance_.protocol);
}

// The protocol's slots carry no `This`: there is one instance in the world.
EFI_STATUS EFIAPI PointerRegistrationProtocol::Register(VOID *address) {
  World::Current().firmware().Enter("pointer registration Register", __builtin_return_address(0));
  auto *self = World::Current().Find<PointerRegistrationProtocol>();
  auto value = reinterpret_cast<uint64_t>(address);
  self->calls_.push_back(Call{false, value, self->world_.clock().NowNs()});
  // A forced error leaves the address unheld, so deregistering it later is a guest error. A
  // warning status is no error here: the address is held and the warning is returned at the end.
  if (EFI_ERROR(self->register_status_)) return self->register_status_;
  if (std::find(self->held_.begin(), self->held_.end(), value) != self->held_.end())
    self->world_.GuestError("pointer registration", "address " + Hex(value) + " registered a second time");
  else
    self->held_.push_back(value);
  return self->register_status_;
}

EFI_STATUS EFIAPI PointerRegistrationProtocol::Deregister(VOID *address) {
  World::Current().firmware().Enter("pointer registration Deregister", __builtin_return_address(0));
  auto *self = World::Current().Find<PointerRegistrationProtocol>();
  auto value = reinterpret_cast<uint64_t>(address);
  self->calls_.push_back(Call{true, value, self->world_.clock().NowNs()});
  auto it = std::find(self->held_.begin(), self->held_.end(), value);
  if (it == self->held_.end()) {
    self->world_.GuestError("pointer registration", "address " + Hex(value) + " deregistered, but it is not registered");
    return EFI_NOT_FOUND;
  }
  // Erasing one element is enough, because Register does not store an address twice.
  self->held_.erase(it);
  return EFI_SUCCESS;
}

// Built from the log, so it includes addresses whose registration was refused or repeated.
std::vector<uint64_t> PointerRegistrationProtocol::registered() const {
  std::vector<uint64_t> out;
  for (const Call &c : calls_)
    if (!c.deregister) out.push_back(c.address);
  return out;
}

std::vector<uint64_t> PointerRegistrationProtocol::deregistered() const {
  std::vector<uint64_t> out;
  for (const Call &c : calls_)
    if (c.deregister) out.push_back(c.address);
  return out;
}

}  // namespace sim

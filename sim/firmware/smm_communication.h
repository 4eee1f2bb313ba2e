// EFI_SMM_COMMUNICATION_PROTOCOL: Communicate hands a buffer that starts with the PI communication
// header to the SMM handler registered for the header's GUID, which answers in the same buffer.
// A buffer in SMRAM is refused (EFI_ACCESS_DENIED), and once SMM is locked so is any buffer that
// is not in ACPI NVS or reserved memory: the handler never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/protocols/smm.h"
#include "sim/world.h"

namespace sim {

struct SmmCommunicateCall {
  std::string caller;  // image name, "firmware" when the simulator itself calls
  uint64_t buffer = 0;  // where the caller put the buffer
  EFI_GUID guid{};
  uint64_t comm_size = 0;
  uint64_t message_length = 0;
  std::vector<uint8_t> request;  // the buffer as it was handed in, comm_size bytes
  EFI_STATUS status = EFI_SUCCESS;
};

class SmmCommunication : public Component {
 public:
  // `caller` is the image that called Communicate (null for the simulator); `data` the message
  // behind the header, `size` its length, which the handler may set to the length of its answer.
  using Handler = std::function<void(const LoadedImage *caller, void *data, uint64_t *size)>;

  explicit SmmCommunication(World &world);

  void Install();
  // Withdraws the protocol, as on a platform without SMM communication.
  void Remove();
  bool installed() const { return handle_ != nullptr; }
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol() { return &instance_.protocol; }

  void RegisterHandler(const EFI_GUID &guid, Handler handler);

  // Requests of code running in SMM go straight to the handler, whatever the buffer, as a call
  // into the handler's SMM side would. Off by default: the communication layer refuses a buffer
  // in SMRAM, where an SMM caller's locals are, so an SMM caller's requests never arrive.
  void set_smm_callers_direct(bool direct) { smm_callers_direct_ = direct; }

  const std::vector<SmmCommunicateCall> &calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  EFI_STATUS Communicate(const LoadedImage *caller, void *buffer, UINTN *size);

 private:
  bool LockedBufferAccepted(uint64_t address, uint64_t size) const;
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunication *self;
  };
  struct Registered {
    EFI_GUID guid;
    Handler handler;
  };

  World &world_;
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<Registered> handlers_;
  std::vector<SmmCommunicateCall> calls_;
  bool smm_callers_direct_ = false;
};

}  // namespace sim

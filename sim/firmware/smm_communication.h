// EFI_SMM_COMMUNICATION_PROTOCOL: Communicate hands a buffer that starts with the PI communication
// header to the SMM handler registered for the header's GUID, which answers in the same buffer.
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

  const std::vector<SmmCommunicateCall> &calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  EFI_STATUS Communicate(const LoadedImage *caller, void *buffer, UINTN *size);

 private:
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
};

}  // namespace sim

// EFI_SMM_COMMUNICATION_PROTOCOL: Communicate raises an SMI that hands a buffer starting with the
// PI communication header to the SMI handlers the SMM core holds for the header's GUID, which
// answer in the same buffer. A buffer in SMRAM is refused (EFI_ACCESS_DENIED), and once SMM is
// locked so is any buffer that is not in ACPI NVS or reserved memory: the handler never runs.
#pragma once

#include <cstdint>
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
  explicit SmmCommunication(World &world);

  void Install();
  // Withdraws the protocol, as on a platform without SMM communication.
  void Remove();
  bool installed() const { return handle_ != nullptr; }
  EFI_SMM_COMMUNICATION_PROTOCOL *protocol() { return &instance_.protocol; }

  const std::vector<SmmCommunicateCall> &calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  EFI_STATUS Communicate(const LoadedImage *caller, void *buffer, UINTN *size);

 private:
  bool LockedBufferAccepted(uint64_t address, uint64_t size) const;
  struct Instance {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunication *self;
  };
  World &world_;
  Instance instance_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<SmmCommunicateCall> calls_;
};

}  // namespace sim

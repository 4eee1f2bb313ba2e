#include "sim/firmware/smm_communication.h"

#include <cstring>

#include "platform/guids.h"
#include "sim/firmware/smm.h"

namespace sim {

namespace {

// The offset of Data rather than sizeof, which would count the placeholder array and padding. A
// 16-byte GUID and an 8-byte length make 24.
constexpr uint64_t kHeaderSize = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

// The entry point casts the protocol pointer to this type, so protocol must stay first.
struct Instance {
  EFI_SMM_COMMUNICATION_PROTOCOL protocol;
  SmmCommunication *self;
};

EFI_STATUS EFIAPI Communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer, UINTN *CommSize) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  World::Current().firmware().Enter("Communicate", __builtin_return_address(0));
  SmmCommunication &self = *reinterpret_cast<const Instance *>(This)->self;
  const LoadedImage *caller = World::Current().loader().ImageContaining(__builtin_return_address(0));
  return self.Communicate(caller, CommBuffer, CommSize);
}

}  // namespace

bool SmmCommunication::LockedBufferAccepted(uint64_t address, uint64_t size) const {
  return world_.firmware().memory().InReservedPages(address, size);
}

SmmCommunication::SmmCommunication(World &world) : world_(world) {
  instance_.protocol.Communicate = sim::Communicate;
  instance_.self = this;
}

void SmmCommunication::Install() {
  if (installed()) return;
  handle_ = world_.firmware().NewHandle("SMM communication");
  world_.firmware().InstallProtocol(&handle_, gEfiSmmCommunicationProtocolGuid, &instance_.protocol);
}

void SmmCommunication::Remove() {
  if (!installed()) return;
  world_.firmware().UninstallProtocol(handle_, gEfiSmmCommunicationProtocolGuid, &instance_.protocol);
  handle_ = nullptr;
}

EFI_STATUS SmmCommunication::Communicate(const LoadedImage *caller, void *buffer, UINTN *size) {
  SmmCommunicateCall call;
  call.caller = caller == nullptr ? std::string("firmware") : caller->name();
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    calls_.push_back(std::move(call));
    return status;
  };
  if (buffer == nullptr || size == nullptr) return finish(EFI_INVALID_PARAMETER);
  call.buffer = reinterpret_cast<uint64_t>(buffer);
  call.comm_size = *size;
  if (*size < kHeaderSize) return finish(EFI_BAD_BUFFER_SIZE);
  auto *header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(buffer);
  call.guid = header->HeaderGuid;
  call.message_length = header->MessageLength;
  call.request.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + *size);
  // The message must lie inside the buffer the caller declared.
  if (header->MessageLength > *size - kHeaderSize) return finish(EFI_BAD_BUFFER_SIZE);
  // A buffer inside SMRAM would let the caller aim the handler at SMM's own memory.
  SmmCore *smm = world_.Find<SmmCore>();
  if (smm != nullptr && smm->smram().Overlaps(reinterpret_cast<uint64_t>(buffer), *size))
    return finish(EFI_ACCESS_DENIED);
  // Once SMM is locked, boot services memory may be reused by anyone: only a buffer in ACPI NVS or
  // reserved memory still reaches a handler.
  if (smm != nullptr && smm->smm_locked() && !LockedBufferAccepted(reinterpret_cast<uint64_t>(buffer), *size))
    return finish(EFI_ACCESS_DENIED);
  // A fault point: the buffer never reaches its handler.
  if (EFI_STATUS failed = world_.firmware().faults().Fail(FaultSite::kCommunicate, call.caller,
                                                          [&] { return GuidName(header->HeaderGuid); }))
    return finish(failed);

  // After ExitBootServices its memory belongs to the operating system.
  if (world_.firmware().memory().TakenAway(reinterpret_cast<uint64_t>(buffer), *size)) {
    world_.GuestError("Communicate", call.caller + " handed a buffer in boot services memory, taken away at "
                                                   "ExitBootServices");
    return finish(EFI_ACCESS_DENIED);
  }
  if (smm == nullptr) return finish(EFI_NOT_FOUND);

  // The SMI: the SMM core dispatches the message by the header's GUID, in SMM.
  UINTN length = header->MessageLength;
  EFI_STATUS dispatched = EFI_NOT_FOUND;
  smm->EnterSmm([&] {
    dispatched = smm->DispatchSmi(&header->HeaderGuid, nullptr, header->Data, &length, SmiRequest{false, caller});
  });
  if (dispatched != EFI_SUCCESS) return finish(dispatched);
  header->MessageLength = length;
  *size = kHeaderSize + length;
  return finish(EFI_SUCCESS);
}

}  // namespace sim

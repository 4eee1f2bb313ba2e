// The simulator's lock box handler over arbitrary communication buffers: any header, operation,
// lengths, GUIDs and addresses (none, firmware pages, pool blocks, SMRAM, the end of a range, or
// any 64-bit value), between allocations and frees of the memory named, SMM lock and S3 resume.
// The handler must answer every request with a status of its own and never touch memory the
// simulation does not hold for the firmware.
#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/lock_box.h"
#include "sim/boards/default_board.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/world.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr EFI_GUID kGuids[] = {gScriptLockBoxGuid, gBootTimeScriptLockBoxGuid, gScriptAddressLockBoxGuid};

struct Memory {
  uint64_t pages = 0;          // 2 pages of ACPI NVS
  std::vector<uint64_t> pool;  // live pool blocks of 256 bytes
  uint64_t smram = 0;
};

uint64_t Address(fuzz::Reader &input, Memory &memory) {
  uint8_t kind = input.Byte();
  uint64_t offset = input.Take<uint16_t>();
  switch (kind % 6) {
    case 0: return 0;
    case 1: return memory.pages + offset % (2 * 4096);
    case 2: return memory.pool.empty() ? 0 : memory.pool[offset % memory.pool.size()] + (offset >> 8) % 256;
    case 3: return memory.smram + offset;
    case 4: return memory.pages + 2 * 4096 - offset % 64;  // running off the end of the pages
    default: return input.Take<uint64_t>();
  }
}

uint64_t Length(fuzz::Reader &input) {
  uint8_t kind = input.Byte();
  return kind < 0xF0 ? kind : input.Take<uint64_t>();
}

}  // namespace

TOLVANE_FUZZ_TARGET(lock_box_handler)(const uint8_t *data, size_t size) {
  fuzz::Reader input(data, size);
  sim::World world;
  sim::BuildDefaultBoard(world);
  sim::SmmCore &smm = *world.Find<sim::SmmCore>();
  sim::LockBoxHandler &handler = *world.Find<sim::LockBoxHandler>();
  EFI_SMM_COMMUNICATION_PROTOCOL *communication = world.Find<sim::SmmCommunication>()->protocol();
  sim::Firmware &firmware = world.firmware();

  Memory memory;
  memory.pages = 0xFFFFFFFF;
  FUZZ_CHECK(firmware.memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &memory.pages, "fuzz", nullptr) ==
                 EFI_SUCCESS,
             "pages for the requests");
  memory.smram = smm.smram().base();

  for (int step = 0; step < 32 && !input.empty(); ++step) {
    uint8_t op = input.Byte();
    if (op >= 0xF0) {
      switch (op & 3) {
        case 0: {
          void *block = nullptr;
          if (firmware.memory().AllocatePool(EfiBootServicesData, 256, &block, "fuzz") == EFI_SUCCESS)
            memory.pool.push_back(reinterpret_cast<uint64_t>(block));
          break;
        }
        case 1:
          if (!memory.pool.empty()) {
            firmware.memory().FreePool(reinterpret_cast<void *>(memory.pool.back()), nullptr);
            memory.pool.pop_back();
          }
          break;
        case 2:
          if (!smm.dxe_ready_to_lock()) smm.SignalDxeSmmReadyToLock();
          if (!smm.smm_locked()) smm.SignalSmmReadyToLock();
          break;
        default: handler.RestoreInPlace(); break;
      }
      continue;
    }

    // One request: the lock box layout, each field either as the driver fills it or arbitrary.
    uint32_t operation = op % 6;
    uint64_t parameters = operation == LOCK_BOX_OPERATION_SAVE || operation == LOCK_BOX_OPERATION_RESTORE ? 48
                          : operation == LOCK_BOX_OPERATION_UPDATE                                        ? 56
                                                                                                          : 40;
    uint8_t shape = input.Byte();
    if (shape & 1) parameters = input.Byte();
    std::vector<uint8_t> buffer(24 + parameters + (shape & 2 ? input.Byte() % 32 : 0));
    auto put = [&](size_t at, const void *bytes, size_t n) {
      if (at < buffer.size()) std::memcpy(buffer.data() + at, bytes, std::min(n, buffer.size() - at));
    };
    EFI_GUID header_guid = gLockBoxCommunicationGuid;
    if (shape & 4) header_guid = input.Take<EFI_GUID>();
    put(0, &header_guid, sizeof header_guid);
    uint64_t message_length = shape & 8 ? input.Take<uint64_t>() : parameters;
    put(16, &message_length, 8);
    uint32_t parameter_length = shape & 16 ? input.Take<uint32_t>() : static_cast<uint32_t>(parameters);
    put(24, &operation, 4);
    put(28, &parameter_length, 4);
    uint64_t unanswered = LOCK_BOX_STATUS_UNANSWERED;
    put(32, &unanswered, 8);
    EFI_GUID guid = shape & 32 ? input.Take<EFI_GUID>() : kGuids[input.Byte() % 3];
    put(40, &guid, sizeof guid);
    uint64_t fields[3];
    switch (operation) {
      case LOCK_BOX_OPERATION_SAVE:
        fields[0] = Address(input, memory);
        fields[1] = Length(input);
        break;
      case LOCK_BOX_OPERATION_UPDATE:
        fields[0] = Length(input);
        fields[1] = Address(input, memory);
        fields[2] = Length(input);
        break;
      case LOCK_BOX_OPERATION_RESTORE:
        fields[0] = Address(input, memory);
        fields[1] = Length(input);
        break;
      default: fields[0] = input.Take<uint64_t>() & 3; break;
    }
    put(56, fields, sizeof fields);
    UINTN comm_size = shape & 64 ? input.Take<uint16_t>() % (buffer.size() + 1) : buffer.size();
    communication->Communicate(communication, buffer.data(), &comm_size);
  }
  world.ClearGuestErrors();
}

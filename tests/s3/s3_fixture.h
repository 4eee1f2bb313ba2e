// The built-in board with handles on its S3 pieces, and the driver's S3 functions by symbol.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/lock_box.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/chipset/subsystem_id_function.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/s3/boot_script_decoder.h"
#include "tests/support/fixture.h"

namespace s3test {

using WriteMemoryFn = EFI_STATUS (*)(UINT32, UINT64, UINT64, CONST VOID *);
using LockBoxSaveFn = EFI_STATUS (*)(CONST EFI_GUID *, CONST VOID *, UINT64);
using LockBoxSetAttributesFn = EFI_STATUS (*)(CONST EFI_GUID *, UINT64);
using LockBoxUpdateFn = EFI_STATUS (*)(CONST EFI_GUID *, UINT64, CONST VOID *, UINT64);
using LockBoxRestoreFn = EFI_STATUS (*)(CONST EFI_GUID *, VOID *, UINT64 *);
using InitFn = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

// Where the board's 8086:0F34 function sits, and its two registers.
inline constexpr sim::PciAddress kEhci{0, 29, 0};
// Device 29 shifted left by 15 is 0xE8000, so the register lies at 0xE00E8080. Bus and function
// are 0 and add nothing to the sum.
inline constexpr uint64_t kEhciLock = 0xE0000000 + (29u << 15) + 0x80;
inline constexpr uint64_t kEhciIds = 0xE0000000 + (29u << 15) + 0x2C;

class S3Test : public test::BoardTest {
 protected:
  sim::SmmCore &Smm() { return *world().Find<sim::SmmCore>(); }
  sim::SmmCommunication &Communication() { return *world().Find<sim::SmmCommunication>(); }
  sim::LockBoxHandler &Handler() { return *world().Find<sim::LockBoxHandler>(); }
  sim::PcdDatabase &Pcd() { return *world().Find<sim::PcdDatabase>(); }
  sim::SubsystemIdFunction &Ehci() { return *static_cast<sim::SubsystemIdFunction *>(world().pcie().At(kEhci)); }

  sim::LoadedImage &BootSmm(const std::string &name = "tolvane-smm") {
    return Boot(sim::LoadOptions{.name = name, .in_smm = true});
  }

  BootScriptState *SharedState() {
    return reinterpret_cast<BootScriptState *>(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE));
  }
  // TableAddress stays 0 until a first record has been stored, so Bytes, HeaderLength and Decode
  // need a state that already has a table.
  static uint8_t *Table(const BootScriptState *state) { return reinterpret_cast<uint8_t *>(state->TableAddress); }
  static std::vector<uint8_t> Bytes(const BootScriptState *state, size_t length) {
    return std::vector<uint8_t>(Table(state), Table(state) + length);
  }
  static uint32_t HeaderLength(const BootScriptState *state) {
    uint32_t length;
    // The length field starts at the odd offset 5 and is unaligned, so it is copied out rather
    // than read through a pointer.
    std::memcpy(&length, Table(state) + 5, 4);
    return length;
  }
  // The closed table as the resume path reads it.
  static sim::DecodedBootScript Decode(const BootScriptState *state) {
    // UsedLength stops short of the 3-byte terminate record. Three recorded ID writes give 78 used
    // bytes and a closed table of 81.
    return sim::DecodeBootScript(Table(state), state->UsedLength + 3);
  }

  // An SMM instance's code runs in SMM, entered as an SMI enters it, on behalf of that instance.
  static EFI_STATUS Append(sim::LoadedImage &image, UINT32 width, UINT64 address, UINT64 count, const void *data) {
    auto append = image.Function<WriteMemoryFn>("BootScriptWriteMemory");
    sim::SmmCore *smm = image.in_smm() ? sim::World::Current().Find<sim::SmmCore>() : nullptr;
    if (smm == nullptr) return append(width, address, count, data);
    EFI_STATUS status = EFI_SUCCESS;
    smm->RunInSmm([&] { status = append(width, address, count, data); }, image.name());
    return status;
  }
  // A memory-write record of `length` bytes (19 to 255) of 8-bit units.
  static EFI_STATUS AppendOfLength(sim::LoadedImage &image, unsigned length) {
    static const uint8_t kData[236] = {};
    return Append(image, BOOT_SCRIPT_WIDTH_UINT8, 0xFED00000, length - 19, kData);
  }

  std::vector<sim::LockBoxRequestRecord> RequestsSince(size_t mark) {
    const auto &all = Handler().requests();
    // The mark is an earlier requests().size() and must not exceed the present one. The result is
    // a copy, so later requests do not disturb it.
    return std::vector<sim::LockBoxRequestRecord>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
  }
};

}  // namespace s3test

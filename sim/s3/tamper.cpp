#include "sim/s3/tamper.h"

#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pcd_database.h"
#include "sim/hex.h"
#include "sim/s3/boot_script_decoder.h"
#include "sim/world.h"

namespace sim {

namespace {

// Each name here needs a branch of the same name in ApplyTamper; IsTamperKind accepts whatever
// this list holds.
const std::vector<TamperKind> kKinds = {
    {"none", "nothing", true},
    {"table", "flip the last data byte of the last memory write", true},
    {"header-length", "lengthen the header's total length by 21 bytes", true},
    {"opcode", "turn the first memory write's opcode into one the resume path does not know", true},
    {"record-length", "set the first memory write's record length to 255", true},
    {"record-address", "point the last memory write at the register 4 bytes further on", true},
    {"terminate", "overwrite the terminate record with zeros", true},
    {"added-record", "append a memory write behind the last record, the terminate record and the header's length moved after it", true},
    {"state-record", "rewrite the shared state record's used length, page count, lock and SMRAM flags", true},
    {"moved-table", "copy the table to other pages, alter the copy's last data byte and point the state record at it", true},
    {"lockbox", "flip the last data byte and discard the script lock box, so nothing repairs it", false},
    {"address", "discard the script address lock box, so resume cannot find the table", false},
    {"malformed", "set the first record's length to 2 and discard the script lock box", false},
};

// Returns a pointer into live firmware memory, so changes through it alter the real record. Null
// when there is no database, no such token, or an address that is 0 or outside firmware pages.
BootScriptState *SharedState(World &world) {
  auto *pcd = world.Find<PcdDatabase>();
  if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE)) return nullptr;
  uint64_t address = pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE);
  // Only an address inside firmware pages is followed.
  if (address == 0 || world.firmware().memory().FindPages(address) == nullptr) return nullptr;
  return reinterpret_cast<BootScriptState *>(address);
}

}  // namespace

const std::vector<TamperKind> &TamperKinds() { return kKinds; }

bool IsTamperKind(const std::string &name) {
  for (const TamperKind &kind : kKinds)
    if (name == kind.name) return true;
  return false;
}

std::string ApplyTamper(World &world, const std::string &kind) {
  if (kind == "none") return "nothing";
  auto *handler = world.Find<LockBoxHandler>();
  if (kind == "address") {
    if (handler != nullptr) handler->Discard(gScriptAddressLockBoxGuid);
    return "script address lock box discarded";
  }
  BootScriptState *state = SharedState(world);
  if (state == nullptr || state->TableAddress == 0) return "there is no table to tamper with";
  const PageRange *range = world.firmware().memory().FindPages(state->TableAddress);
  if (range == nullptr) return "the table address " + Hex(state->TableAddress) + " is not in firmware memory";
  auto *table = reinterpret_cast<uint8_t *>(state->TableAddress);
  uint64_t room = range->address + range->pages * EFI_PAGE_SIZE - state->TableAddress;
  uint64_t closed = uint64_t(state->UsedLength) + sizeof(BOOT_SCRIPT_TERMINATE);
  if (closed > room) return "the state record's used length runs past the table's pages";
  // After lock an SMM instance appends behind what the shared record counts, and the header's total
  // length, which an attacker reads as easily, covers those records too.
  uint32_t header_total;
  std::memcpy(&header_total, table + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), sizeof header_total);
  if (state->Locked != 0 && header_total > closed && header_total <= room) closed = header_total;
  uint64_t used = closed - sizeof(BOOT_SCRIPT_TERMINATE);
  DecodedBootScript script = DecodeBootScript(table, closed);
  const BootScriptRecord *first = nullptr, *last = nullptr;
  for (const BootScriptRecord &r : script.records) {
    if (r.opcode != BOOT_SCRIPT_OPCODE_MEMORY_WRITE || r.data.empty()) continue;
    if (first == nullptr) first = &r;
    last = &r;
  }
  uint64_t length_at = offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength);
  auto header_length = [&] {
    uint32_t length;
    std::memcpy(&length, table + length_at, sizeof length);
    return length;
  };
  auto set_header_length = [&](uint32_t length) { std::memcpy(table + length_at, &length, sizeof length); };

  if (kind == "header-length") {
    set_header_length(header_length() + 21);
    return "header's total length set to " + std::to_string(header_length());
  }
  if (kind == "terminate") {
    std::memset(table + used, 0, sizeof(BOOT_SCRIPT_TERMINATE));
    return "terminate record at " + Hex(used, 4) + " overwritten with zeros";
  }
  if (kind == "state-record") {
    state->UsedLength += 0x100000;
    state->PageCount = 0xFFFF;
    state->Locked = 0;
    state->InSmram = 1;
    return "state record: used length " + Hex(state->UsedLength) + ", 65535 pages, unlocked, in SMRAM";
  }
  if (kind == "malformed") {
    table[sizeof(BOOT_SCRIPT_TABLE_HEADER) + offsetof(BOOT_SCRIPT_RECORD_HEAD, Length)] = 2;
    if (handler != nullptr) handler->Discard(gScriptLockBoxGuid);
    return "length of the record at " + Hex(sizeof(BOOT_SCRIPT_TABLE_HEADER), 4) + " set to 2, script lock box discarded";
  }
  if (last == nullptr) return "the table has no memory write to alter";
  if (kind == "opcode") {
    uint16_t opcode = 0x7E;
    std::memcpy(table + first->offset, &opcode, sizeof opcode);
    return "opcode of the record at " + Hex(first->offset, 4) + " set to " + Hex(opcode, 4);
  }
  if (kind == "record-length") {
    table[first->offset + offsetof(BOOT_SCRIPT_RECORD_HEAD, Length)] = 255;
    return "length of the record at " + Hex(first->offset, 4) + " set to 255";
  }
  if (kind == "record-address") {
    uint64_t address = last->address + 4;
    std::memcpy(table + last->offset + offsetof(BOOT_SCRIPT_MEMORY_WRITE, Address), &address, sizeof address);
    return "address of the record at " + Hex(last->offset, 4) + " set to " + Hex(address);
  }
  if (kind == "added-record") {
    if (closed + last->length > room) return "no room behind the table for another record";
    // A copy of the last memory write with other data, where the terminate record stood.
    uint64_t at = used;
    std::memmove(table + at, table + last->offset, last->length);
    for (uint64_t i = sizeof(BOOT_SCRIPT_MEMORY_WRITE); i < last->length; ++i) table[at + i] ^= 0xA5;
    BOOT_SCRIPT_TERMINATE terminate = {BOOT_SCRIPT_OPCODE_TERMINATE, sizeof(BOOT_SCRIPT_TERMINATE)};
    std::memcpy(table + at + last->length, &terminate, sizeof terminate);
    set_header_length(static_cast<uint32_t>(closed + last->length));
    return "memory write of " + std::to_string(last->length) + " bytes to " + Hex(last->address) + " added at " +
           Hex(at, 4);
  }
  uint64_t data_byte = last->offset + last->length - 1;
  if (kind == "table" || kind == "lockbox") {
    table[data_byte] ^= 0x5A;
    if (kind == "lockbox" && handler != nullptr) handler->Discard(gScriptLockBoxGuid);
    return "byte at table offset " + Hex(data_byte, 4) + " flipped to " + Hex(table[data_byte], 2) +
           (kind == "lockbox" ? ", script lock box discarded" : "");
  }
  if (kind == "moved-table") {
    uint64_t pages = (closed + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE, copy = 0;
    std::string error;
    if (world.firmware().memory().AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, pages, &copy, "attacker",
                                                &error) != EFI_SUCCESS)
      return "no pages for a copy of the table";
    auto *moved = reinterpret_cast<uint8_t *>(copy);
    std::memcpy(moved, table, closed);
    moved[data_byte] ^= 0x5A;
    state->TableAddress = copy;
    return "table copied to " + Hex(copy) + ", its byte at " + Hex(data_byte, 4) + " flipped, the state record pointed at it";
  }
  return "unknown tamper kind " + kind;
}

}  // namespace sim

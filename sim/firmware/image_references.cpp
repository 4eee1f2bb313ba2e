/*
 * Collects, as readable sentences, the places where the firmware still points into a range that
 * the caller defines through a predicate. ReferencesInto goes through protocol interfaces,
 * configuration tables, events and held registrations in turn. An interface or table outside the
 * range is followed one level further, into the members of its pool block, through MemberInto.
 */
#include "sim/firmware/image_references.h"

#include <cstring>

#include "sim/firmware/pointer_registration.h"
#include "sim/hex.h"
#include "sim/world.h"

namespace sim {

namespace {

// The first aligned 64-bit member of a pool block that points into the range, as an offset.
bool MemberInto(const PoolBlock &block, const std::function<bool(uint64_t)> &inside, uint64_t *offset) {
  // Only whole 8-byte slots are read: in a block of 20 bytes, offsets 0 and 8 are tested and the
  // last 4 bytes are not.
  for (uint64_t at = 0; at + 8 <= block.size; at += 8) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void *>(block.address + at), sizeof value);
    // Null is skipped before the predicate is asked, so an unset member does not count even if the
    // range includes address 0.
    if (value != 0 && inside(value)) {
      *offset = at;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> ReferencesInto(World &world, const std::function<bool(uint64_t)> &inside) {
  std::vector<std::string> found;
  Firmware &fw = world.firmware();
  Memory &memory = fw.memory();
  auto members = [&](const void *pointer, const std::string &what) {
    // A pointer with no pool block adds nothing, and a block with several matching members is
    // reported once, for the first.
    const PoolBlock *block = memory.FindPool(pointer);
    uint64_t offset = 0;
    if (block != nullptr && MemberInto(*block, inside, &offset))
      found.push_back(what + " is a pool block whose member at offset " + std::to_string(offset) +
                      " points into the image");
  };
  for (EFI_HANDLE handle : fw.Handles()) {
    for (const ProtocolEntry &entry : fw.ProtocolsOn(handle)) {
      std::string what = GuidName(entry.guid) + " on " + fw.HandleName(handle);
      if (inside(reinterpret_cast<uint64_t>(entry.interface)))
        found.push_back(what + " points into the image");
      else
        members(entry.interface, what);
    }
  }
  for (const EFI_CONFIGURATION_TABLE &entry : fw.configuration_table()) {
    std::string what = "the configuration table entry " + GuidName(entry.VendorGuid);
    if (inside(reinterpret_cast<uint64_t>(entry.VendorTable)))
      found.push_back(what + " points into the image");
    else
      members(entry.VendorTable, what);
  }
  for (EFI_EVENT event : fw.EventHandles()) {
    const EventRecord *record = fw.FindEvent(event);
    if (record != nullptr && inside(reinterpret_cast<uint64_t>(record->notify)))
      found.push_back("an open event calls into the image");
  }
  if (const auto *registration = world.Find<PointerRegistrationProtocol>()) {
    for (uint64_t address : registration->held())
      if (inside(address))
        found.push_back("the pointer registration protocol holds " + Hex(address) + ", inside the image");
  }
  return found;
}

}  // namespace sim

// Boot report: the flash part the driver identified, as flash tools report a part (vendor, device,
// size, erase blocks, how it was identified), beside the part the board really carries.
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/protocols/flash_device.h"
#include "sim/boards/flash_board.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/guest_memory.h"
#include "tools/format.h"
#include "tools/json_keys.h"
#include "tools/report.h"
#include "tools/session.h"

namespace tool {

namespace {

using nlohmann::json;

// The name fields have a fixed size and may be filled to the last byte without a terminator.
// strnlen stops at the first zero or at the field's end, whichever comes first.
std::string Text(const CHAR8 *field, size_t size) { return std::string(field, strnlen(field, size)); }

const char *KindName(UINT32 kind) {
  switch (kind) {
    case FlashDeviceLpc: return "LPC";
    case FlashDeviceFwh: return "FWH";
    case FlashDeviceSpi: return "SPI";
    default: return "unknown kind";
  }
}

// The ID bytes a record expects, first byte first.
std::vector<uint8_t> IdBytes(UINT32 id, unsigned count) {
  // The lowest byte of the number comes first: 0x332211 with a count of 3 gives 11 22 33. The
  // count must not exceed 4, since shifting a 32-bit value by 32 or more is undefined.
  std::vector<uint8_t> bytes;
  for (unsigned i = 0; i < count; ++i) bytes.push_back(uint8_t(id >> (8 * i)));
  return bytes;
}

// Parts on both kinds of bus get the same keys, with null for those that do not apply: SPI parts
// have a JEDEC ID and a descriptor flag, the others a two-byte ID. RenderFlash tells them apart by
// these nulls. A board without flash gives an empty array.
json BoardParts(sim::World &world) {
  json parts = json::array();
  sim::FlashBoard *flash = world.Find<sim::FlashBoard>();
  if (flash == nullptr) return parts;
  if (sim::SpiFlash *spi = flash->spi().flash()) {
    const sim::SpiFlashConfig &c = spi->config();
    parts.push_back({{"bus", "SPI"},
                     {"vendor", c.vendor},
                     {"device", c.name},
                     {"size_bytes", c.size},
                     {"jedec_id", HexBytes(c.jedec_id.data(), c.jedec_id.size())},
                     {"descriptor_valid", flash->spi().descriptor_valid()},
                     {"id", nullptr}});
  }
  for (const sim::LpcFlash &part : flash->window().parts()) {
    const sim::LpcFlashConfig &c = part.config();
    parts.push_back({{"bus", c.protocol == sim::LpcFlashProtocol::kJedec ? "LPC" : "FWH"},
                     {"vendor", c.vendor},
                     {"device", c.name},
                     {"size_bytes", c.size},
                     {"jedec_id", nullptr},
                     {"descriptor_valid", nullptr},
                     {"id", HexBytes(std::vector<uint8_t>{c.manufacturer, c.device}.data(), 2)}});
  }
  return parts;
}

// The ID bytes the boot's last 16-bit read at `address` returned, first byte first; none when the
// boot made no such read.
std::optional<std::vector<uint8_t>> LastIdRead(sim::World &world, uint64_t address) {
  // Each matching access overwrites the one before, so the last in the trace wins. The width must
  // be exactly 2: reading the same address as bytes or as a wider unit does not count as an ID
  // read.
  std::optional<std::vector<uint8_t>> read;
  for (const sim::Access &a : world.trace().accesses())
    if (a.IsRead() && a.space == sim::AddressSpace::kMemory && a.width == 2 && a.address == address)
      read = IdBytes(UINT32(a.value), 2);
  return read;
}

// The data of the boot's last SPI cycle with `opcode`; none when the controller ran no such cycle.
std::optional<std::vector<uint8_t>> LastSpiRead(sim::World &world, uint8_t opcode) {
  // Cycles that did not complete or ended in an error are passed over, so an earlier good cycle
  // with the same opcode still counts.
  std::optional<std::vector<uint8_t>> read;
  if (sim::FlashBoard *flash = world.Find<sim::FlashBoard>())
    for (const sim::SpiCycle &cycle : flash->spi().cycles())
      if (cycle.opcode == opcode && cycle.completed && !cycle.error) read = cycle.data;
  return read;
}

json CollectFlashFacts(Session &session);

// CollectFlashFacts leaves at several points with only some of the keys set. The full list is
// named here once, so a new fact must be added to it as well.
json CollectFlash(Session &session) {
  return Keyed(CollectFlashFacts(session),
               {"current_pointer_registered", "reason", "record", "kind", "vendor", "device", "id", "id_read",
                "size_code", "size_bytes", "block_size_bytes", "block_count", "method", "spi_base", "flash_size_info"});
}

json CollectFlashFacts(Session &session) {
  sim::LoadedImage &image = session.image;
  json facts = {{"board_parts", BoardParts(session.world)}};
  // The symbol must be known to exist before the variable is read. An image without it ends here,
  // with no facts about a record.
  if (!image.HasSymbol("mCurrentFlashDevice")) {
    facts["identified"] = false;
    facts["reason"] = "the image has no flash support";
    return facts;
  }
  // Variable gives the place where the driver keeps its pointer, and the outer dereference reads
  // the pointer stored there. Null means that the driver never set it.
  FLASH_DEVICE *device = *image.Variable<FLASH_DEVICE *>("mCurrentFlashDevice");
  auto *registration = session.world.Find<sim::PointerRegistrationProtocol>();
  // This is the address of the pointer variable itself, not of the record it points to: what is
  // looked for among the registrations is the location that holds the pointer.
  uint64_t current_address = reinterpret_cast<uint64_t>(image.Symbol("mCurrentFlashDevice"));
  bool registered = false;
  if (registration != nullptr)
    for (uint64_t address : registration->registered()) registered = registered || address == current_address;
  facts["current_pointer_registered"] = registered;
  if (device == nullptr) {
    facts["identified"] = false;
    facts["reason"] = "no record was tried";
    return facts;
  }
  // The value comes from the driver's memory, so it is checked before any field of the record is
  // read.
  if (sim::GuestObject(session.world, device) == nullptr) {
    facts["identified"] = false;
    facts["reason"] = "mCurrentFlashDevice holds " + Hex(reinterpret_cast<uint64_t>(device), 8) +
                      ", which points at no simulated memory";
    return facts;
  }

  const FLASH_DEVICE *table = image.Variable<FLASH_DEVICE>("mFlashDevices");
  // The difference counts records, not bytes. The second record has index 1 and is shown as 2; an
  // index outside the table gives null, which RenderFlash words as a record of the platform's own.
  ptrdiff_t index = device - table;
  bool size_known = device->SizeCode != FLASH_SIZE_CODE_UNKNOWN;
  facts["record"] = index >= 0 && index < ptrdiff_t(FLASH_DEVICE_COUNT) ? json(index + 1) : json(nullptr);
  facts["kind"] = KindName(device->Kind);
  facts["vendor"] = Text(device->VendorName, sizeof device->VendorName);
  facts["device"] = Text(device->DeviceName, sizeof device->DeviceName);
  facts["id"] = Hex(device->Id, 8);
  facts["size_code"] = Hex(device->SizeCode, 2);
  // The size is 64 KiB shifted left by the size code: code 7 gives 0x800000, or 8 MiB. The unknown
  // code is no shift count, so it must be sorted out first and becomes null.
  facts["size_bytes"] = size_known ? json(uint64_t(0x10000) << device->SizeCode) : json(nullptr);
  // The record keeps the block size in units of 256 bytes, so 16 stands for 4096. It is widened
  // before the multiplication to keep the product from overflowing.
  facts["block_size_bytes"] = uint64_t(device->BlockSize) * 256;
  facts["block_count"] = unsigned(device->BlockCount);

  std::string method;
  bool matched = false;
  if (device->Kind == FlashDeviceSpi) {
    // What TypeInfo points to depends on the record's kind, so the kind must be tested before the
    // cast. The other branch reads the same field as a set of command addresses.
    const auto *info = sim::GuestObject(session.world, static_cast<const SPI_FLASH_INFO *>(device->TypeInfo));
    uint64_t spi_base = image.HasSymbol("mSpiBase") ? *image.Variable<UINT64>("mSpiBase") : 0;
    // The generic record is tested before TypeInfo, because it needs no ID to compare. It counts
    // as matched even when its size is unknown.
    if (device->Id == GENERIC_SPI_FLASH_ID) {
      method = size_known ? "generic SPI record: no ID read, size from the flash descriptor"
                          : "generic SPI record: no ID read, and no flash descriptor to give the size";
      matched = true;
    } else if (info == nullptr) {
      method = "the record's TypeInfo points at " + Hex(reinterpret_cast<uint64_t>(device->TypeInfo), 8) +
               ", outside simulated memory";
    } else {
      // The record's flags say how many ID bytes matter, and only that many are compared.
      unsigned count = (info->Flags & SPI_FLASH_FLAG_ID_BYTES_MASK) >> SPI_FLASH_FLAG_ID_BYTES_SHIFT;
      std::vector<uint8_t> id = IdBytes(device->Id, count);
      std::string how = " with opcode " + Hex(info->OpcodeMenu[0], 2) + " through the SPI controller at " + Hex(spi_base, 8);
      // The first entry of the record's opcode menu is taken as the one that reads the ID, so its
      // last good cycle in this boot supplies the bytes.
      std::optional<std::vector<uint8_t>> read = LastSpiRead(session.world, info->OpcodeMenu[0]);
      if (read) {
        // A cycle may have fetched more bytes than the record compares: with 4 read and a count of
        // 3, the fourth is dropped. Taking the smaller of the two keeps resize from padding a
        // short read with zeros; such a read then fails the comparison by its length.
        read->resize(std::min<size_t>(read->size(), count));
        facts["id_read"] = HexBytes(read->data(), read->size());
        matched = *read == id;
        method = "ID " + HexBytes(read->data(), read->size()) + " read" + how +
                 (matched ? "" : "; the record expects " + HexBytes(id.data(), id.size()));
      } else {
        method = "no ID read" + how + " in this boot; the record expects " + HexBytes(id.data(), id.size());
      }
    }
    // These two are set for SPI records whichever way the search went, so a failed identification
    // still shows where the controller was expected.
    facts["spi_base"] = Hex(spi_base, 8);
    facts["flash_size_info"] = info != nullptr ? json(Hex(info->FlashSize, 8)) : json(nullptr);
  } else if (device->Kind == FlashDeviceLpc || device->Kind == FlashDeviceFwh) {
    const auto *addresses =
        sim::GuestObject(session.world, static_cast<const FLASH_COMMAND_ADDRESSES *>(device->TypeInfo));
    std::vector<uint8_t> id = IdBytes(device->Id, 2);
    if (addresses == nullptr) {
      method = "the record's TypeInfo points at " + Hex(reinterpret_cast<uint64_t>(device->TypeInfo), 8) +
               ", outside simulated memory";
    } else {
      // The command sequence in this text is put together from the record's addresses and not from
      // the trace. Only the read that should follow it is looked up there.
      std::string how = device->Kind == FlashDeviceLpc
                            ? "JEDEC software ID: AA 55 90 to " + Hex(addresses->UnlockAddress1, 8) + "/" +
                                  Hex(addresses->UnlockAddress2, 8) + ", "
                            : "firmware hub read-identifier: 90 to " + Hex(addresses->IdAddress, 8) + ", ";
      std::optional<std::vector<uint8_t>> read = LastIdRead(session.world, addresses->IdAddress);
      if (read) {
        facts["id_read"] = HexBytes(read->data(), read->size());
        // The comparison covers exactly two bytes on both sides: LastIdRead returns two, and the
        // record's Id is cut to its lowest two.
        matched = *read == id;
        method = how + "ID " + HexBytes(read->data(), 2) + " read at " + Hex(addresses->IdAddress, 8) +
                 (matched ? "" : "; the record expects " + HexBytes(id.data(), 2));
      } else {
        method = how + "no ID read at " + Hex(addresses->IdAddress, 8) + " in this boot; the record expects " +
                 HexBytes(id.data(), 2);
      }
    }
  }
  facts["method"] = method;
  // A record of a kind that neither branch handles arrives here with an empty method and counts as
  // not identified.
  facts["identified"] = matched;
  if (!matched) facts["reason"] = "no record matched; the search stopped at the last one";
  return facts;
}

void RenderFlash(std::ostream &out, const json &facts, const Style &style) {
  // The vendor is set only once the record has been found readable, so its presence tells a tried
  // record from an early exit. In the other case a reason is certain to be there, and the record's
  // keys must not be read.
  if (Has(facts, "vendor")) {
    bool identified = facts["identified"].get<bool>();
    TextTable table;
    std::string record = facts["record"].is_null() ? "a record of the platform's own"
                                                   : "record " + std::to_string(facts["record"].get<int>()) + " of 29";
    std::string name = facts["vendor"].get<std::string>() + " " + facts["device"].get<std::string>();
    std::string recorded = record + ", " + facts["kind"].get<std::string>() + ", Id " + facts["id"].get<std::string>();
    if (identified) {
      table.Row({"part", style(Style::kGood, name)});
      table.Row({"record", recorded});
      // A part can be identified without its size being known, as with the generic SPI record; the
      // raw size code is then shown in place of the size.
      table.Row({"size", facts["size_bytes"].is_null()
                             ? style(Style::kWarn, "unknown") + " (size code " + facts["size_code"].get<std::string>() + ")"
                             : Size(facts["size_bytes"]) + " (" + Hex(facts["size_bytes"].get<uint64_t>()) + ")"});
      table.Row({"blocks", Grouped(facts["block_count"]) + " x " + Size(facts["block_size_bytes"])});
    } else {
      // The record the search stopped at describes no part this boot found: its size and blocks are
      // not shown as the part's.
      table.Row({"part", style(Style::kBad, "none identified") + " (" + facts["reason"].get<std::string>() + ")"});
      table.Row({"last record", name + ", " + recorded});
    }
    table.Row({identified ? "identified by" : "tried", facts["method"]});
    table.Row({"pointer", facts["current_pointer_registered"].get<bool>()
                              ? "mCurrentFlashDevice registered with the pointer registration protocol"
                              : "mCurrentFlashDevice not registered"});
    table.Print(out);
  } else {
    out << "  no part identified: " << facts["reason"].get<std::string>() << "\n";
  }
  // The board's real parts are listed in either case, so they can be compared with what the driver
  // found.
  for (const json &part : facts["board_parts"]) {
    out << "  on the board: " << part["bus"].get<std::string>() << " " << part["vendor"].get<std::string>() << " "
        << part["device"].get<std::string>() << ", " << Size(part["size_bytes"]);
    // The descriptor flag is read only inside this branch, because it is null for parts that are
    // not on SPI and converting null to bool would throw.
    if (Has(part, "jedec_id"))
      out << ", JEDEC ID " << (part["jedec_id"] == "" ? "none" : part["jedec_id"].get<std::string>())
          << (part["descriptor_valid"].get<bool>() ? ", valid flash descriptor" : ", no flash descriptor");
    if (Has(part, "id")) out << ", ID " << part["id"].get<std::string>();
    out << "\n";
  }
}

const SectionRegistrar kFlash(14, "Flash part", "flash", &CollectFlash, &RenderFlash);

}  // namespace

}  // namespace tool

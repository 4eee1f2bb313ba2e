// Boot report: S3 resume. The platform's PCI driver programs the subsystem IDs of every 8086:0F34
// function, the platform locks SMM, and the board goes through a real suspend and resume: the
// boot script decoded record by record, the lock boxes, and the recorded registers before
// suspend, after suspend and after resume.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/chipset_services.h"
#include "services/pcd_tokens.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/smm.h"
#include "sim/s3/boot_script_decoder.h"
#include "sim/s3/suspend_resume.h"
#include "sim/world.h"
#include "tools/report.h"

namespace {

// What the platform's PCI driver programs: subsystem ID 0x7270, subsystem vendor 0x8086.
constexpr uint32_t kBoardSubsystemIds = 0x72708086;

std::string Hex(uint64_t value, int digits = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string LockBoxName(const EFI_GUID &guid) {
  if (guid == gScriptLockBoxGuid) return "script";
  if (guid == gBootTimeScriptLockBoxGuid) return "boot-time script";
  if (guid == gScriptAddressLockBoxGuid) return "script address";
  return sim::GuidToString(guid);
}

struct Register {
  uint64_t address;
  unsigned width;
};

void ReportS3(std::ostream &out, tool::Session &session) {
  sim::World &world = session.world;
  auto *services =
      static_cast<CHIPSET_SERVICES_PROTOCOL *>(world.firmware().LocateProtocol(gChipsetServicesProtocolGuid));
  if (services == nullptr || services->ProgramSubsystemId == nullptr) {
    out << "  no chipset services: nothing to record\n";
    return;
  }
  for (const auto &[key, function] : world.pcie().functions()) {
    if (function->vendor_id() != 0x8086 || function->device_id() != 0x0F34) continue;
    sim::PciAddress a = sim::PcieConfigSpace::FromKey(key);
    EFI_STATUS status = services->ProgramSubsystemId(a.bus, a.device, a.function, 0x8086, 0x0F34, kBoardSubsystemIds);
    out << "  ProgramSubsystemId(" << a.ToString() << ", 8086:0F34, " << Hex(kBoardSubsystemIds, 8) << "): "
        << (status == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(status, 16)) << "\n";
  }

  sim::SmmCore *smm = world.Find<sim::SmmCore>();
  if (smm == nullptr) {
    out << "  the board has no SMM: the table is never locked\n";
    return;
  }
  smm->ReadyToLock();
  out << "  DXE SMM ready-to-lock, then SMM ready-to-lock\n";

  const sim::PcdDatabase *pcd = world.Find<sim::PcdDatabase>();
  uint64_t state_address = pcd != nullptr ? pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE) : 0;
  std::vector<Register> registers;
  if (state_address == 0) {
    out << "  no boot script state record\n";
  } else {
    const auto *state = reinterpret_cast<const BootScriptState *>(state_address);
    out << "  state record at " << Hex(state_address, 8) << ": table " << Hex(state->TableAddress, 8) << ", "
        << state->UsedLength << " bytes used, " << state->PageCount << " pages, "
        << (state->Locked ? "locked" : "open") << "\n";
    if (state->TableAddress != 0) {
      sim::DecodedBootScript script = sim::DecodeBootScript(reinterpret_cast<const uint8_t *>(state->TableAddress),
                                                            uint64_t(state->UsedLength) + 3, {.require_closed = false});
      out << "  boot script:\n";
      sim::PrintBootScript(out, script, "    ");
      for (const sim::BootScriptRecord &record : script.records) {
        if (record.opcode != BOOT_SCRIPT_OPCODE_MEMORY_WRITE) continue;
        unsigned unit = sim::BootScriptUnitSize(record.width);
        bool seen = false;
        for (const Register &r : registers) seen = seen || r.address == record.address;
        if (!seen && unit <= 4) registers.push_back(Register{record.address, unit});
      }
    }
  }

  if (const sim::LockBoxHandler *handler = world.Find<sim::LockBoxHandler>()) {
    out << "  lock boxes:\n";
    for (const sim::LockBox &box : handler->boxes()) {
      out << "    " << LockBoxName(box.guid) << ": " << box.bytes.size() << " bytes from " << Hex(box.address, 8)
          << ", attributes " << Hex(box.attributes)
          << ((box.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 ? " (restore in place)" : "") << "\n";
    }
  }

  std::vector<std::vector<uint64_t>> columns(3);
  auto sample = [&](size_t column) {
    for (const Register &r : registers) columns[column].push_back(world.bus().Peek(r.address, r.width));
  };
  sample(0);
  sim::Suspend(world);
  sample(1);
  sim::ResumeResult result = sim::Resume(world);
  sample(2);

  out << "  S3 cycle: " << result.boxes_restored << " boxes restored in place, ";
  if (result.ok())
    out << result.writes.size() << " writes replayed from " << Hex(result.table_address, 8) << "\n";
  else
    out << "replay refused at offset " << Hex(result.fault->offset, 4) << ": " << result.fault->reason << "\n";
  char line[160];
  std::snprintf(line, sizeof line, "    %-46s %-12s %-12s %s\n", "register", "before", "suspended", "resumed");
  out << line;
  for (size_t i = 0; i < registers.size(); ++i) {
    std::string name = Hex(registers[i].address, 8);
    std::string reg = world.bus().RegisterNameAt(registers[i].address, registers[i].width);
    if (!reg.empty()) name += " " + reg;
    std::snprintf(line, sizeof line, "    %-46s %-12s %-12s %s\n", name.c_str(),
                  Hex(columns[0][i], registers[i].width * 2).c_str(), Hex(columns[1][i], registers[i].width * 2).c_str(),
                  Hex(columns[2][i], registers[i].width * 2).c_str());
    out << line;
  }
}

const tool::SectionRegistrar kS3(90, "S3 resume", &ReportS3);

}  // namespace

#include "tools/s3_cycle.h"

#include "tools/json_keys.h"

#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/lock_box.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/guest_memory.h"
#include "sim/s3/boot_script_decoder.h"
#include "sim/s3/script_state.h"
#include "sim/s3/suspend_resume.h"
#include "sim/s3/tamper.h"
#include "tools/boot_script_view.h"
#include "tools/report.h"

namespace tool {

namespace {

using nlohmann::json;

// Names the three lock boxes the boot script uses. A box with another GUID shows the GUID itself,
// so it can still be identified.
std::string LockBoxName(const EFI_GUID &guid) {
  if (guid == gScriptLockBoxGuid) return "script";
  if (guid == gBootTimeScriptLockBoxGuid) return "boot-time script";
  if (guid == gScriptAddressLockBoxGuid) return "script address";
  return sim::GuidToString(guid);
}


// An SMM instance of the driver, dispatched by the SMM core after the DXE driver, from the same
// image file.
sim::LoadedImage *LoadSmmInstance(sim::World &world, json &facts) {
  const sim::LoadedImage *dxe = world.loader().images().empty() ? nullptr : world.loader().images().front().get();
  if (dxe == nullptr) return nullptr;
  sim::LoadedImage &image = world.loader().Load(sim::LoadOptions{.name = "tolvane-smm", .path = dxe->path(), .in_smm = true});
  EFI_STATUS status = image.Start();
  facts["smm_instance"] = {{"entry_status", StatusName(status)}};
  return &image;
}

using ProgramSubsystemIdFn = EFI_STATUS(EFIAPI *)(UINT8, UINT8, UINT8, UINT16, UINT16, UINT32);

// A call the SMM instance makes in SMM, as an SMM driver linking it would: the service's code of
// the SMM image, entered in SMM. Board files list only program-subsystem-id here.
json CallInSmm(sim::World &world, sim::LoadedImage &image, const ServiceCall &call) {
  const auto &n = call.numbers;
  json facts = {{"service", call.name},
                {"member", "ProgramSubsystemId"},
                {"arguments", {std::to_string(n[0]), std::to_string(n[1]), std::to_string(n[2]), Hex(n[3], 4),
                               Hex(n[4], 4), Hex(n[5], 8)}}};
  auto program = image.Function<ProgramSubsystemIdFn>("ProgramSubsystemId");
  EFI_STATUS status = EFI_SUCCESS;
  world.Find<sim::SmmCore>()->RunInSmm([&] {
    status = program(uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]), uint16_t(n[3]), uint16_t(n[4]), uint32_t(n[5]));
  }, image.name());
  facts["called"] = true;
  facts["status"] = StatusName(status);
  return facts;
}

// The width is in bytes; the facts turn it into bits and hex digits. The three values stay zero
// until RunS3Cycle fills them in, one pass for each stage.
struct Register {
  uint64_t address;
  unsigned width;
  uint64_t before = 0, suspended = 0, resumed = 0;
};

// Adds the register unless one at its address is listed already, keeping first-touch order.
void AddRegister(std::vector<Register> &list, Register r) {
  // The width plays no part in the comparison. If an address is first added with 1 byte and then
  // with 4, the entry stays 1 byte wide.
  for (const Register &known : list)
    if (known.address == r.address) return;
  list.push_back(r);
}

// Every unit the memory-write records touch, in the order the script first touches them.
std::vector<Register> RegistersOf(const sim::DecodedBootScript &script) {
  std::vector<Register> registers;
  for (const sim::BootScriptRecord &r : script.records) {
    // Records with other opcodes add no register, so what they do gets no verdict of its own.
    if (r.opcode != BOOT_SCRIPT_OPCODE_MEMORY_WRITE) continue;
    unsigned unit = sim::BootScriptUnitSize(r.width);
    // The range test relies on the FIFO widths standing together, directly before the fill widths.
    // A FIFO record sends every unit to one address, so a count of 3 gives one register. With
    // 4-byte units, other records with that count give the address, address + 4 and address + 8.
    bool fifo = r.width >= BOOT_SCRIPT_WIDTH_FIFO_UINT8 && r.width < BOOT_SCRIPT_WIDTH_FILL_UINT8;
    for (uint32_t i = 0; i < r.count; ++i) {
      uint64_t address = fifo ? r.address : r.address + uint64_t(i) * unit;
      // The bus takes 64-bit units as two 32-bit halves.
      for (unsigned half = 0; half < (unit == 8 ? 2u : 1u); ++half) {
        // An 8-byte unit becomes two registers of 4 bytes, at the address and 4 bytes above it.
        // Smaller units pass through once, with half at 0 and their own width.
        AddRegister(registers, Register{address + 4 * half, unit == 8 ? 4 : unit});
      }
    }
  }
  return registers;
}

}  // namespace

// The order of sim::TamperKinds is kept, so "none" leads here only because it leads there. The
// entries hold pointers to the texts, not copies.
std::vector<S3Tamper> S3Tampers() {
  std::vector<S3Tamper> kinds;
  for (const sim::TamperKind &kind : sim::TamperKinds()) kinds.push_back({kind.name, kind.what});
  return kinds;
}

json RunS3Cycle(sim::World &world, const S3Calls &calls, const std::string &tamper) {
  json facts = {{"tamper", tamper}, {"smm_instance", nullptr}, {"table_locked", nullptr}, {"table_unreadable", false},
                {"tamper_applied", nullptr}};
  sim::SmmCore *smm = world.Find<sim::SmmCore>();
  bool with_smm = smm != nullptr && smm->installed();
  sim::LoadedImage *smm_image = with_smm && !calls.after_lock.empty() ? LoadSmmInstance(world, facts) : nullptr;
  // A table already locked when the services run takes none of their records: DXE SMM
  // ready-to-lock was installed before the driver loaded.
  BootScriptState *at_load = sim::SharedScriptState(world);
  bool locked_at_load = at_load != nullptr && at_load->Locked != 0;
  facts["locked_at_load"] = locked_at_load;
  size_t services_mark = world.trace().Mark();
  json services = json::array();
  bool failed = false;
  for (const ServiceCall &call : calls.before_lock) {
    json result = CallService(world, call);
    failed = failed || !result["called"].get<bool>() || result["status"] != "EFI_SUCCESS";
    result["trace"] = nullptr;
    result["spans"] = nullptr;
    services.push_back(result);
  }
  facts["services"] = services;
  // What the services wrote, to say what the resume loses when none of it could be recorded.
  std::vector<Register> written;
  if (locked_at_load) {
    for (const sim::Access &a : world.trace().Since(services_mark))
      if (a.IsWrite() && a.space == sim::AddressSpace::kMemory) AddRegister(written, Register{a.address, a.width});
  }

  facts["locked"] = with_smm;
  if (with_smm) smm->ReadyToLock();

  // After lock, with boot services gone, the SMM instance's own calls.
  json after = json::array();
  if (smm_image != nullptr) {
    world.firmware().ExitBootServices();
    for (const ServiceCall &call : calls.after_lock) {
      json result = CallInSmm(world, *smm_image, call);
      failed = failed || result["status"] != "EFI_SUCCESS";
      after.push_back(result);
    }
  }
  facts["after_lock"] = after;
  json callouts = json::array();
  if (with_smm)
    for (const sim::SmmCallout &callout : smm->callouts())
      callouts.push_back({{"caller", callout.caller}, {"callee", callout.callee}});
  facts["smm_callouts"] = callouts;
  failed = failed || !callouts.empty();

  BootScriptState *state = sim::ScriptStateInUse(world);
  sim::DecodedBootScript script;
  // The table as the state record gives it, read only where it lies in simulated memory.
  uint64_t table_size = state != nullptr ? uint64_t(state->UsedLength) + sizeof(BOOT_SCRIPT_TERMINATE) : 0;
  bool readable = state != nullptr && state->TableAddress != 0 && sim::InGuestMemory(world, state->TableAddress, table_size);
  if (state != nullptr && state->TableAddress != 0) {
    facts["table_address"] = Hex(state->TableAddress, 8);
    facts["table_locked"] = state->Locked != 0;
    if (readable)
      script = sim::DecodeBootScript(reinterpret_cast<const uint8_t *>(state->TableAddress), table_size);
    else
      facts["table_unreadable"] = true;
  } else {
    facts["table_address"] = nullptr;
  }
  facts["boot_script"] = BootScriptJson(script);
  json boxes = json::array();
  if (auto *handler = world.Find<sim::LockBoxHandler>())
    for (const sim::LockBox &box : handler->boxes())
      boxes.push_back({{"name", LockBoxName(box.guid)}, {"guid", sim::GuidToString(box.guid)},
                       {"bytes", box.bytes.size()}, {"saved_from", Hex(box.address, 8)},
                       {"restore_in_place", (box.attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0}});
  facts["lock_boxes"] = boxes;
  // Requests the communication layer refused never reached the handler.
  json refused = json::array();
  if (auto *communication = world.Find<sim::SmmCommunication>())
    for (const sim::SmmCommunicateCall &call : communication->calls())
      if (call.status != EFI_SUCCESS) refused.push_back({{"caller", call.caller}, {"status", StatusName(call.status)}});
  facts["refused_requests"] = refused;

  if (tamper != "none") facts["tamper_applied"] = sim::ApplyTamper(world, tamper);

  std::vector<Register> registers = RegistersOf(script);
  if (locked_at_load) {
    for (const Register &w : written) AddRegister(registers, w);
  }
  for (Register &r : registers) r.before = world.bus().Peek(r.address, r.width);
  sim::Suspend(world);
  for (Register &r : registers) r.suspended = world.bus().Peek(r.address, r.width);
  sim::ResumeResult resume = sim::Resume(world);
  for (Register &r : registers) r.resumed = world.bus().Peek(r.address, r.width);

  facts["resume"] = {{"boxes_restored", resume.boxes_restored},
                     {"writes_replayed", resume.writes.size()},
                     {"writes", ReplayedWritesJson(resume.writes)},
                     {"replayed_from", Hex(resume.table_address, 8)},
                     {"fault", resume.fault ? json{{"offset", Hex(resume.fault->offset, 4)}, {"reason", resume.fault->reason}}
                                            : json(nullptr)}};
  json verdicts = json::array();
  size_t bad = 0;
  for (const Register &r : registers) {
    std::string verdict = r.resumed != r.before ? "not restored" : r.suspended != r.before ? "restored" : "kept";
    bad += verdict == "not restored";
    verdicts.push_back({{"address", Hex(r.address, 8)}, {"width", 8 * r.width},
                        {"register", world.bus().RegisterNameAt(r.address, r.width)},
                        {"before_suspend", Hex(r.before, 2 * r.width)}, {"after_suspend", Hex(r.suspended, 2 * r.width)},
                        {"after_resume", Hex(r.resumed, 2 * r.width)}, {"verdict", verdict}});
  }
  facts["registers"] = verdicts;
  // Services that all succeeded yet recorded nothing leave nothing to replay: no verdict to give.
  bool nothing = registers.empty() && !failed;
  facts["nothing_to_check"] = nothing;
  failed = failed || bad != 0 || (!resume.ok() && !nothing);
  facts["ok"] = !failed;

  return facts;
}

void RenderS3Cycle(std::ostream &out, const json &facts, const Style &style) {
  Heading(out, style, "Services before lock");
  if (facts["services"].empty()) out << "  the board lists none\n";
  for (const json &s : facts["services"]) {
    std::string args;
    for (const json &a : s.value("arguments", json::array())) args += (args.empty() ? "" : ", ") + a.get<std::string>();
    out << "  " << s["member"].get<std::string>() << "(" << args << "): "
              << (s["called"].get<bool>() ? style(s["status"] == "EFI_SUCCESS" ? Style::kGood : Style::kBad, s["status"])
                                          : style(Style::kBad, s["reason"].get<std::string>()))
              << "\n";
  }
  Heading(out, style, "Lock");
  if (facts.value("locked_at_load", false))
    out << "  " << style(Style::kBad, "the table was closed and locked when the driver loaded")
        << ": DXE SMM ready-to-lock was installed before it, so no write of the services was recorded\n";
  else
    out << "  " << (facts["locked"].get<bool>() ? "DXE SMM ready-to-lock, then SMM ready-to-lock"
                                                : "the board has no SMM: nothing locks the table")
        << "\n";
  if (Has(facts, "smm_instance") || !facts["after_lock"].empty()) {
    Heading(out, style, "SMM instance after lock");
    if (Has(facts, "smm_instance"))
      out << "  dispatched by the SMM core, its entry returned " << facts["smm_instance"]["entry_status"].get<std::string>()
          << "; then ExitBootServices\n";
    for (const json &s : facts["after_lock"]) {
      std::string args;
      for (const json &a : s["arguments"]) args += (args.empty() ? "" : ", ") + a.get<std::string>();
      out << "  in SMM: " << s["member"].get<std::string>() << "(" << args
          << "): " << style(s["status"] == "EFI_SUCCESS" ? Style::kGood : Style::kBad, s["status"]) << "\n";
    }
  }
  if (Has(facts, "smm_callouts")) {
    const json &callouts = facts["smm_callouts"];
    if (callouts.empty()) {
      if (Has(facts, "smm_instance")) out << "  calls out of SMRAM: none\n";
    } else {
      out << "  " << style(Style::kBad, std::to_string(callouts.size()) + " calls out of SMRAM") << "\n";
      for (const json &c : callouts)
        out << "    " << c["caller"].get<std::string>() << " called " << c["callee"].get<std::string>() << "\n";
    }
  }
  Heading(out, style, "Boot script");
  if (facts["table_address"].is_null()) {
    out << "  no table\n";
  } else {
    out << "  at " << facts["table_address"].get<std::string>() << ", "
              << (facts["table_locked"].get<bool>() ? "locked" : "open") << "\n";
    if (facts["table_unreadable"].get<bool>())
      out << "  " << style(Style::kBad, "the table lies outside simulated memory") << "\n";
    else
      RenderBootScript(out, facts["boot_script"], style);
  }
  Heading(out, style, "Lock boxes");
  if (facts["lock_boxes"].empty()) out << "  none\n";
  if (!facts["refused_requests"].empty())
    out << "  " << style(Style::kBad, std::to_string(facts["refused_requests"].size()) + " requests refused")
        << " by the communication layer, the handler never saw them (first: "
        << facts["refused_requests"][0]["status"].get<std::string>() << " to "
        << facts["refused_requests"][0]["caller"].get<std::string>() << ")\n";
  TextTable box_table;
  box_table.AlignRight(1);
  for (const json &box : facts["lock_boxes"])
    box_table.Row({box["name"], Size(box["bytes"]), "saved from " + box["saved_from"].get<std::string>(),
                   box["restore_in_place"].get<bool>() ? "restore in place" : ""});
  box_table.Print(out);
  if (facts["tamper"] != "none") {
    Heading(out, style, "Tamper " + facts["tamper"].get<std::string>());
    out << "  " << (Has(facts, "tamper_applied") ? facts["tamper_applied"].get<std::string>() : "nothing to tamper with")
        << "\n";
  }
  Heading(out, style, "Suspend and resume");
  const json &resume = facts["resume"];
  size_t boxes = resume["boxes_restored"];
  out << "  " << boxes << (boxes == 1 ? " lock box" : " lock boxes") << " restored in place; ";
  if (resume["fault"].is_null())
    out << resume["writes_replayed"].get<size_t>() << " writes replayed from "
        << resume["replayed_from"].get<std::string>() << "\n";
  else
    out << style(Style::kBad, "replay refused") << " at offset " << resume["fault"]["offset"].get<std::string>()
        << ": " << resume["fault"]["reason"].get<std::string>() << "\n";
  if (facts.value("nothing_to_check", false)) {
    out << "  nothing to check: the services called before lock recorded no register in the boot script\n";
    return;
  }
  TextTable table;
  table.Row({style(Style::kDim, "register"), "", style(Style::kDim, "before suspend"), style(Style::kDim, "after suspend"),
             style(Style::kDim, "after resume"), style(Style::kDim, "verdict")});
  size_t bad = 0;
  for (const json &v : facts["registers"]) {
    std::string verdict = v["verdict"];
    bad += verdict == "not restored";
    table.Row({v["address"], v["register"], v["before_suspend"], v["after_suspend"], v["after_resume"],
               style(verdict == "not restored" ? Style::kBad : Style::kGood, verdict)});
  }
  table.Print(out);
  size_t count = facts["registers"].size();
  out << "  " << (facts["ok"].get<bool>() ? style(Style::kGood, "S3 ok") : style(Style::kBad, "S3 FAILED")) << ": "
      << count - bad << " of " << count << " registers as before suspend\n";
}

}  // namespace tool

// The saved S3 state altered after lock, every way code that runs after lock can alter ACPI NVS
// memory, on every shipped board: resume replays the table as it was locked, with what the SMM
// instance appended after lock, and every register comes back, whether the SMM instance appends
// before the tampering (which then covers its records) or after it. Where the lock boxes
// themselves are gone the replay is refused with its reason, or the damage shows.
#include <cstdio>

#include "sim/firmware/lock_box_handler.h"
#include "sim/s3/tamper.h"
#include "tests/reliability/fault_scenarios.h"
#include "tests/tools/tool_runner.h"

namespace {

using reliability::BoardRun;

struct Locked {
  sim::LoadedImage *dxe = nullptr;
  sim::LoadedImage *smm = nullptr;
  std::vector<sim::BootScriptRecord> writes;  // the memory writes of the table as it was locked
};

const sim::PciFunctionConfig &SubsystemIdFunction(const sim::BoardConfig &config) {
  for (const auto &f : config.pci)
    if (f.kind == sim::PciKind::kSubsystemId) return f;
  ADD_FAILURE() << "the board has no subsystem ID function";
  return config.pci.front();
}

EFI_STATUS Program(CHIPSET_SERVICES_PROTOCOL *services, const sim::PciFunctionConfig &f, uint32_t ids) {
  if (services == nullptr) return EFI_NOT_FOUND;
  if (!sim::MayCallProtocolMember(sim::World::Current(), reinterpret_cast<const void *>(services->ProgramSubsystemId),
                                  "ProgramSubsystemId of the chipset services"))
    return EFI_ACCESS_DENIED;
  return services->ProgramSubsystemId(f.address.bus, f.address.device, f.address.function, f.vendor_id, f.device_id,
                                      ids);
}

// The SMM instance programs the IDs once more, in SMM and with boot services gone: three writes
// appended after the locked ones.
EFI_STATUS ProgramAfterLock(BoardRun &run, Locked &locked) {
  if (!run.firmware().boot_services_exited()) run.firmware().ExitBootServices();
  return run.ProgramInSmm(*locked.smm, SubsystemIdFunction(run.config()), 0x1234ABCD);
}

// A DXE driver and an SMM instance booted, the subsystem IDs programmed, the platform locked.
Locked BootAndLock(BoardRun &run) {
  Locked locked;
  locked.dxe = &run.Boot();
  run.InstallLate();
  locked.smm = &run.Boot(/*in_smm=*/true);
  const sim::PciFunctionConfig &f = SubsystemIdFunction(run.config());
  EXPECT_EQ(Program(run.ServicesOf(*locked.dxe), f, 0x72708086), EFI_SUCCESS);
  EXPECT_EQ(Program(run.ServicesOf(*locked.dxe), f, 0x0F348086), EFI_SUCCESS);
  run.world().Find<sim::SmmCore>()->ReadyToLock();
  BootScriptState *state = run.SharedState();
  sim::DecodedBootScript script =
      sim::DecodeBootScript(reinterpret_cast<const uint8_t *>(state->TableAddress), uint64_t(state->UsedLength) + 3);
  EXPECT_FALSE(script.fault);
  for (const sim::BootScriptRecord &r : script.records)
    if (r.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE) locked.writes.push_back(r);
  return locked;
}

std::string Describe(const std::vector<sim::ReplayedWrite> &writes) {
  std::string text;
  for (const auto &w : writes) text += "  " + sim::Hex(w.value) + " -> " + sim::Hex(w.address) + "\n";
  return text;
}

class Tampering : public ::testing::TestWithParam<reliability::Board> {};

TEST_P(Tampering, ResumeReplaysTheLockedTableWhateverWasAlteredInAcpiNvs) {
  size_t kinds = 0;
  for (const sim::TamperKind &kind : sim::TamperKinds()) {
    if (!kind.nvs_only) continue;
    ++kinds;
    enum Append { kNone, kBeforeTamper, kAfterTamper };
    for (Append append : {kNone, kBeforeTamper, kAfterTamper}) {
      bool smm_appends = append != kNone;
      SCOPED_TRACE(std::string(kind.name) + (append == kBeforeTamper  ? ", after an append in SMM"
                                             : append == kAfterTamper ? ", then an append in SMM"
                                                                      : ""));
      BoardRun run(GetParam().config);
      Locked locked = BootAndLock(run);
      if (append == kBeforeTamper) {
        EXPECT_EQ(ProgramAfterLock(run, locked), EFI_SUCCESS);
      }
      std::string applied = sim::ApplyTamper(run.world(), kind.name);
      if (std::string(kind.name) != "none") {
        EXPECT_EQ(applied.find("no "), std::string::npos) << applied;
      }
      if (append == kAfterTamper) {
        EXPECT_EQ(ProgramAfterLock(run, locked), EFI_SUCCESS);
      }
      for (const sim::SmmCallout &callout : run.world().Find<sim::SmmCore>()->callouts())
        ADD_FAILURE() << callout.caller << " called " << callout.callee << " out of SMRAM";

      // The registers as the platform left them; the replay must bring them back.
      std::map<uint64_t, std::pair<unsigned, uint64_t>> before;
      for (const sim::BootScriptRecord &r : locked.writes) {
        unsigned width = sim::BootScriptUnitSize(r.width);
        before[r.address] = {width, run.world().bus().Peek(r.address, width)};
      }
      sim::ResumeResult resume = sim::SuspendAndResume(run.world());
      // Each kind is judged on its own: a failure does not hide the kinds after it.
      if (!resume.ok()) {
        ADD_FAILURE() << applied << ": " << resume.fault->reason;
        continue;
      }
      size_t locked_writes = locked.writes.size();
      if (resume.writes.size() != locked_writes + (smm_appends ? 3 : 0)) {
        ADD_FAILURE() << applied << ": " << resume.writes.size() << " writes replayed\n" << Describe(resume.writes);
        continue;
      }
      for (size_t i = 0; i < locked_writes; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, locked.writes[i].data.data(), locked.writes[i].data.size());
        EXPECT_EQ(resume.writes[i].address, locked.writes[i].address) << applied << ", write " << i;
        EXPECT_EQ(resume.writes[i].value, value) << applied << ", write " << i;
      }
      for (const auto &[address, unit] : before)
        EXPECT_EQ(run.world().bus().Peek(address, unit.first), unit.second)
            << applied << ": the register at " << sim::Hex(address) << " did not come back";
      EXPECT_TRUE(run.world().guest_errors().empty()) << run.world().GuestErrorText();
    }
  }
  std::printf("tampering, %s: %zu kinds in ACPI NVS, each resumed alone, after and before an append in SMM\n",
              GetParam().name.c_str(), kinds - 1);
}

// The tampering, then an append in SMM one of whose lock box requests (the restore from the
// boot-time box, the new length, the record's first bytes) the handler refuses: the locked table
// still replays first and whole; of what came after lock only whole records follow it.
TEST_P(Tampering, AnSmmAppendWithARefusedRequestAfterTamperingLeavesTheLockedTableWhole) {
  size_t runs = 0;
  for (const sim::TamperKind &kind : sim::TamperKinds()) {
    if (!kind.nvs_only) continue;
    uint64_t requests = 0;
    for (uint64_t k = 0; k == 0 || k <= requests; ++k) {
      SCOPED_TRACE(std::string(kind.name) + ", request " + std::to_string(k) + " refused");
      BoardRun run(GetParam().config);
      Locked locked = BootAndLock(run);
      sim::ApplyTamper(run.world(), kind.name);
      sim::CallFault &handler = run.firmware().faults().At(sim::FaultSite::kLockBoxHandler);
      uint64_t base = handler.calls();
      if (k != 0) handler.FailNth(k, EFI_ACCESS_DENIED);
      ProgramAfterLock(run, locked);
      if (k == 0) requests = handler.calls() - base;
      sim::ResumeResult resume = sim::SuspendAndResume(run.world());
      ++runs;
      if (!resume.ok()) {
        ADD_FAILURE() << resume.fault->reason;
        continue;
      }
      size_t locked_writes = locked.writes.size();
      EXPECT_GE(resume.writes.size(), locked_writes);
      EXPECT_LE(resume.writes.size(), locked_writes + 3);
      for (size_t i = 0; i < locked_writes && i < resume.writes.size(); ++i)
        EXPECT_EQ(resume.writes[i].address, locked.writes[i].address) << "write " << i;
      // After them only the SMM instance's own writes, to the registers the locked table writes.
      for (size_t i = locked_writes; i < resume.writes.size(); ++i) {
        bool known = false;
        for (const sim::BootScriptRecord &r : locked.writes) known = known || r.address == resume.writes[i].address;
        EXPECT_TRUE(known) << "write " << i << " to " << sim::Hex(resume.writes[i].address);
      }
      EXPECT_TRUE(run.world().guest_errors().empty()) << run.world().GuestErrorText();
    }
  }
  std::printf("tampering then a refused lock box request, %s: %zu runs\n", GetParam().name.c_str(), runs);
}

// Without the lock box that repairs it the damage is refused with its reason, or it shows.
TEST_P(Tampering, WithoutItsLockBoxTheTableIsRefusedOrTheDamageShows) {
  for (const char *kind : {"lockbox", "address", "malformed"}) {
    SCOPED_TRACE(kind);
    BoardRun run(GetParam().config);
    Locked locked = BootAndLock(run);
    const sim::BootScriptRecord &last = locked.writes.back();
    unsigned width = sim::BootScriptUnitSize(last.width);
    uint64_t before = run.world().bus().Peek(last.address, width);
    sim::ApplyTamper(run.world(), kind);
    sim::ResumeResult resume = sim::SuspendAndResume(run.world());
    if (std::string(kind) == "lockbox") {
      ASSERT_TRUE(resume.ok());
      EXPECT_NE(run.world().bus().Peek(last.address, width), before) << "the altered byte is replayed";
    } else {
      ASSERT_FALSE(resume.ok());
      EXPECT_FALSE(resume.fault->reason.empty());
      EXPECT_TRUE(resume.writes.empty());
    }
  }
}

// tolvane-sim s3 --tamper offers every kind: one in ACPI NVS alone leaves S3 working, one that also
// takes a lock box fails the cycle.
TEST(ToolTamper, EveryKindIsOfferedAndJudged) {
  tooltest::ToolResult help = tooltest::RunTool({"s3", "--help"});
  for (const sim::TamperKind &kind : sim::TamperKinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_NE(help.out.find(std::string("\n  ") + kind.name + "\n"), std::string::npos) << help.out;
    tooltest::ToolResult run = tooltest::RunTool({"s3", "--json", "--tamper", kind.name});
    EXPECT_EQ(run.exit_code, kind.nvs_only ? 0 : 1) << run.out << run.err;
    nlohmann::json facts = run.Json();
    EXPECT_EQ(facts["ok"], kind.nvs_only);
    EXPECT_EQ(!facts["tamper_applied"].is_null(), std::string(kind.name) != "none");
  }
}

INSTANTIATE_TEST_SUITE_P(ShippedBoards, Tampering, ::testing::ValuesIn(reliability::ShippedS3Boards()),
                         reliability::BoardTestName);

}  // namespace

// Every protocol and table the driver uses absent, installed before load, between any two of its
// initialisers, after its entry, or installed with a null interface, on every shipped board: the
// boot completes, every chipset service returns a status it defines for the case, the S3 cycle replays
// or is refused with a reason, the unload withdraws what it should, and nothing is lost.
#include <cstdio>

#include "sim/firmware/hii_database.h"
#include "sim/firmware/platform_settings.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/firmware/smm_communication.h"
#include "tests/reliability/fault_scenarios.h"

namespace {

using reliability::Findings;
using reliability::BoardRun;

// The initialisers in the order the entry runs them; a protocol can arrive after any of them.
constexpr const char *kInitialisers[] = {
    "ServiceTables",        "PointerRegistrationInit", "DxeServices",     "InitializeTscFrequency",
    "SpiInitialize",        "LocateHiiProtocols",      "InitializeFlashDevice", "RegisterStringPackagesA",
    "RegisterStringPackagesB", "BootScriptInit",
};

struct Protocol {
  const char *name;
  const EFI_GUID *guid;  // installed with a null interface for the "null" case; null: no such case
  // Keeps the protocol out of the world at load.
  std::function<void(sim::BoardConfig &)> withhold;
  // Installs the real protocol now.
  std::function<void(BoardRun &)> install;
};

template <class C>
C &Part(BoardRun &run) {
  return *run.world().Find<C>();
}

std::vector<Protocol> Protocols() {
  return {
      {"PCD", &gEfiPcdProtocolGuid, [](sim::BoardConfig &c) { c.protocols.pcd = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::PcdDatabase>(run).Install(); }},
      {"HII database", &gEfiHiiDatabaseProtocolGuid,
       [](sim::BoardConfig &c) { c.protocols.hii = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::HiiDatabase>(run).Install(true, false); }},
      {"HII string", &gEfiHiiStringProtocolGuid, [](sim::BoardConfig &c) { c.protocols.hii = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::HiiDatabase>(run).Install(false, true); }},
      {"SMM base 2", &gEfiSmmBase2ProtocolGuid, [](sim::BoardConfig &c) { c.protocols.smm = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::SmmCore>(run).Install(); }},
      {"SMM communication", &gEfiSmmCommunicationProtocolGuid,
       [](sim::BoardConfig &c) { c.protocols.smm_communication = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::SmmCommunication>(run).Install(); }},
      {"pointer registration", &gPointerRegistrationProtocolGuid,
       [](sim::BoardConfig &c) { c.protocols.pointer_registration = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::PointerRegistrationProtocol>(run).Install(); }},
      {"platform settings", &gPlatformSettingsProtocolGuid,
       [](sim::BoardConfig &c) { c.protocols.platform_settings = sim::Arrival::kNever; },
       [](BoardRun &run) { Part<sim::PlatformSettings>(run).Install(); }},
      // A configuration table entry cannot be installed with a null table: that removes it.
      {"DXE services table", nullptr, [](sim::BoardConfig &c) { c.protocols.dxe_services = false; },
       [](BoardRun &run) { run.firmware().SetDxeServicesPublished(true); }},
      {"DXE SMM ready-to-lock", &gEfiDxeSmmReadyToLockProtocolGuid, [](sim::BoardConfig &) {},
       [](BoardRun &run) { Part<sim::SmmCore>(run).SignalDxeSmmReadyToLock(); }},
  };
}

// When the protocol appears.
struct Arrival {
  std::string name;
  enum Kind { kAbsent, kBeforeLoad, kAfterStep, kAfterEntry, kNullInterface } kind;
  const char *step = nullptr;
};

std::vector<Arrival> Arrivals() {
  std::vector<Arrival> arrivals = {{"absent", Arrival::kAbsent}, {"before load", Arrival::kBeforeLoad}};
  for (const char *step : kInitialisers) arrivals.push_back({std::string("after ") + step, Arrival::kAfterStep, step});
  arrivals.push_back({"after the entry", Arrival::kAfterEntry});
  arrivals.push_back({"with a null interface", Arrival::kNullInterface});
  return arrivals;
}

// The statuses each service is defined to return.
bool Defined(const std::string &service, EFI_STATUS status) {
  auto is = [&](const char *prefix) { return service.rfind(prefix, 0) == 0; };
  std::vector<EFI_STATUS> defined = {EFI_SUCCESS};
  if (is("SataPortReset")) defined = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR};
  if (is("ProgramSubsystemId")) defined = {EFI_SUCCESS, EFI_UNSUPPORTED};
  if (is("QueryPciControllerPolicy")) defined = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
  if (is("QueryPciFunctionPolicy")) defined = {EFI_SUCCESS, EFI_PROTOCOL_ERROR};
  if (is("GetIrqRoutingInformation")) defined = {EFI_SUCCESS, EFI_UNSUPPORTED};
  if (is("BuildFlashRegionList")) defined = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES};
  return std::find(defined.begin(), defined.end(), status) != defined.end();
}

// One boot with the protocol arriving as asked, and everything a caller and the platform then do.
Findings RunCase(const reliability::Board &board, const Protocol &protocol, const Arrival &arrival) {
  sim::BoardConfig config = board.config;
  bool withheld = arrival.kind != Arrival::kBeforeLoad;
  if (withheld) protocol.withhold(config);
  bool ready_to_lock = protocol.guid == &gEfiDxeSmmReadyToLockProtocolGuid;
  Findings findings;
  BoardRun run(config, [&](sim::World &world) {
    if (arrival.kind == Arrival::kNullInterface) {
      EFI_HANDLE handle = world.firmware().NewHandle(std::string("null ") + protocol.name);
      world.firmware().InstallProtocol(&handle, *protocol.guid, nullptr);
    }
    if (arrival.kind == Arrival::kAfterStep) {
      world.AfterStep([&, done = false](const sim::ImageStep &step) mutable {
        if (done || step.name != arrival.step) return;
        done = true;
        protocol.install(run);
      });
    }
  });
  // DXE SMM ready-to-lock is no protocol of the board: "before load" installs it before the load.
  if (ready_to_lock && arrival.kind == Arrival::kBeforeLoad) protocol.install(run);

  sim::LoadedImage &image = run.Boot();
  run.world().AfterStep({});
  run.InstallLate();
  if (arrival.kind == Arrival::kAfterEntry) protocol.install(run);

  if (image.entry_status() != EFI_SUCCESS) findings.Add("entry returned " + reliability::StatusText(image.entry_status()));
  reliability::CheckServicesWhole(run, image, findings);
  if (CHIPSET_SERVICES_PROTOCOL *services = run.ServicesOf(image)) {
    for (const reliability::ServiceCall &call : reliability::ServiceCallsOf(config)) {
      reliability::Kept handed_out;
      EFI_STATUS status = call.call(run, *services, handed_out);
      if (!Defined(call.name, status))
        findings.Add(call.name + " returned " + reliability::StatusText(status) + ", which it is not defined to return");
      bool settings = protocol.guid != &gPlatformSettingsProtocolGuid || arrival.kind == Arrival::kBeforeLoad ||
                      arrival.kind == Arrival::kAfterStep || arrival.kind == Arrival::kAfterEntry;
      if (!settings && call.name.rfind("QueryPciFunctionPolicy", 0) == 0 && status != EFI_PROTOCOL_ERROR)
        findings.Add(call.name + " without platform settings returned " + reliability::StatusText(status));
      reliability::FreeHandedOut(run, handed_out);
    }
  }

  // The platform locks and goes through S3.
  auto &smm = Part<sim::SmmCore>(run);
  if (smm.installed()) {
    if (!smm.dxe_ready_to_lock() && !(ready_to_lock && arrival.kind == Arrival::kAbsent)) smm.SignalDxeSmmReadyToLock();
    smm.SignalSmmReadyToLock();
  }
  sim::ResumeResult resume = sim::SuspendAndResume(run.world());
  if (!resume.ok() && resume.fault->reason.empty()) findings.Add("the replay was refused without a reason");
  reliability::CheckNoGuestError(run, findings);
  reliability::CheckNothingLost(run, findings);

  EFI_STATUS unloaded = image.Unload();
  if (unloaded != EFI_SUCCESS) findings.Add("unload returned " + reliability::StatusText(unloaded));
  if (unloaded == EFI_SUCCESS && run.ServicesOf(image) != nullptr) findings.Add("the chipset services stayed");
  reliability::CheckNoGuestError(run, findings);
  reliability::CheckNothingLost(run, findings);
  return findings;
}

class ProtocolMatrix : public ::testing::TestWithParam<reliability::Board> {};

TEST_P(ProtocolMatrix, EveryProtocolAbsentLateOrNull) {
  size_t cases = 0, failed = 0;
  for (const Protocol &protocol : Protocols()) {
    for (const Arrival &arrival : Arrivals()) {
      if (arrival.kind == Arrival::kNullInterface && protocol.guid == nullptr) continue;
      Findings findings = RunCase(GetParam(), protocol, arrival);
      ++cases;
      failed += !findings.empty();
      EXPECT_TRUE(findings.empty()) << GetParam().name << ", " << protocol.name << " " << arrival.name << ":\n"
                                    << findings.Text();
    }
  }
  std::printf("protocol matrix, %s: %zu cases, %zu with a finding\n", GetParam().name.c_str(), cases, failed);
}

// The image's own loaded image protocol, off its handle before the entry runs, or null there:
// the entry sets no unload handler and the image stays loaded, whole.
TEST_P(ProtocolMatrix, LoadedImageProtocolMissingOrNull) {
  for (bool null_interface : {false, true}) {
    reliability::BoardRun run(GetParam().config);
    sim::LoadedImage &image = run.world().loader().Load(sim::LoadOptions{.path = sim::BoardImagePath(GetParam().config)});
    EFI_HANDLE handle = image.handle();
    // Another protocol keeps the handle alive without its loaded image protocol.
    static const EFI_GUID kKeeper = {0x6F1D2B4A, 0x0C1E, 0x4E35, {0x9A, 0x61, 0x2C, 0x4B, 0x7D, 0x10, 0xE3, 0x58}};
    static int keeper_interface;
    ASSERT_EQ(run.firmware().InstallProtocol(&handle, kKeeper, &keeper_interface), EFI_SUCCESS);
    ASSERT_EQ(run.firmware().UninstallProtocol(handle, gEfiLoadedImageProtocolGuid, &image.loaded_image()), EFI_SUCCESS);
    if (null_interface) run.firmware().InstallProtocol(&handle, gEfiLoadedImageProtocolGuid, nullptr);
    EXPECT_EQ(image.Start(), EFI_SUCCESS);
    run.InstallLate();
    Findings findings;
    reliability::CheckServicesWhole(run, image, findings);
    EXPECT_EQ(image.loaded_image().Unload, nullptr);
    EXPECT_EQ(image.Unload(), EFI_UNSUPPORTED);
    reliability::CheckNoGuestError(run, findings);
    reliability::CheckNothingLost(run, findings);
    EXPECT_TRUE(findings.empty()) << (null_interface ? "null" : "missing") << ":\n" << findings.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(ShippedBoards, ProtocolMatrix, ::testing::ValuesIn(reliability::ShippedBoards()),
                         reliability::BoardTestName);

}  // namespace

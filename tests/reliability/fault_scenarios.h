// Whole scenarios of the driver on the shipped boards, run again and again with one firmware call
// failing, and the checks that every such run must pass: no fault of the driver recorded, the
// statuses the driver owes, no block of the driver's that is neither handed out, kept by right,
// nor freed, and what was finished left whole (the chipset services protocol installed whole or
// absent, a boot script that still replays).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/guids.h"
#include "platform/protocols/boot_script.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/irq_routing.h"
#include "platform/protocols/pcd_tokens.h"
#include "sim/boards/board_config.h"
#include "sim/boards/board_file.h"
#include "sim/chipset/pci_function.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/hex.h"
#include "sim/s3/script_state.h"
#include "sim/s3/suspend_resume.h"
#include "sim/world.h"

namespace reliability {

struct Board {
  std::string name;
  sim::BoardConfig config;
};

inline void PrintTo(const Board &board, std::ostream *out) { *out << board.name; }

// The built-in board and every board file shipped in boards/.
inline std::vector<Board> ShippedBoards() {
  std::vector<Board> boards{{"built-in", sim::DefaultBoardConfig()}};
  for (const std::string &file : sim::BoardFilesIn(TOLVANE_SOURCE_DIR "/boards")) {
    sim::BoardFileResult result = sim::LoadBoardFile(file);
    EXPECT_TRUE(result.ok()) << file << " does not load";
    if (result.ok()) boards.push_back({std::filesystem::path(file).stem().string(), std::move(*result.config)});
  }
  return boards;
}

// The boards with an S3 cycle to run: those that list calls before the lock. QEMU's plain machines
// (boards/qemu-q35-*.toml) have neither SMM nor lock boxes; only their boot is compared with a run.
inline std::vector<Board> ShippedS3Boards() {
  std::vector<Board> boards = ShippedBoards();
  std::erase_if(boards, [](const Board &b) { return b.config.before_lock.empty(); });
  return boards;
}
#define SKIP_WITHOUT_S3_CYCLE(board)                                                            \
  if ((board).config.before_lock.empty()) GTEST_SKIP() << (board).name << " has no S3 cycle: its [s3] lists no call before the lock"

// A test name for a board: letters and digits, the rest "_".
inline std::string BoardTestName(const ::testing::TestParamInfo<Board> &info) {
  std::string name = info.param.name;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

inline std::string StatusText(EFI_STATUS status) { return sim::Hex(status); }

// What a driver may keep of its own once its entry has run: the chipset services
// table while it is installed, the TSC frequency block the configuration table points at, the
// boot script's state record and table, the SMRAM copy of the state record.
struct Kept {
  std::set<uintptr_t> pool;
  std::set<uint64_t> pages;  // first page of each range
  std::set<uintptr_t> smram;
};

class BoardRun {
 public:
  BoardRun(const sim::BoardConfig &config, std::function<void(sim::World &)> arrange = {})
      : config_(config), world_(std::make_unique<sim::World>()) {
    assembled_ = sim::AssembleBoard(*world_, config_);
    if (arrange) arrange(*world_);
  }

  sim::World &world() { return *world_; }
  sim::Firmware &firmware() { return world_->firmware(); }
  sim::AssembledBoard &assembled() { return assembled_; }

  // Loads and starts one image of the board's host image; an SMM instance when `in_smm`.
  sim::LoadedImage &Boot(bool in_smm = false) {
    sim::LoadedImage &image = world_->loader().Load(
        sim::LoadOptions{.name = in_smm ? "tolvane-smm" : "tolvane", .path = sim::BoardImagePath(config_), .in_smm = in_smm});
    image.Start();
    return image;
  }
  void InstallLate() { assembled_.InstallLate(); }

  // The SMM instance's ProgramSubsystemId, entered in SMM as an SMM driver that links it calls it:
  // an image loaded in SMM publishes no protocol.
  EFI_STATUS ProgramInSmm(sim::LoadedImage &smm_image, const sim::PciFunctionConfig &f, uint32_t ids) {
    using ProgramFn = EFI_STATUS(EFIAPI *)(UINT8, UINT8, UINT8, UINT16, UINT16, UINT32);
    auto program = smm_image.Function<ProgramFn>("ProgramSubsystemId");
    EFI_STATUS status = EFI_DEVICE_ERROR;
    world_->Find<sim::SmmCore>()->RunInSmm([&] {
      status = program(f.address.bus, f.address.device, f.address.function, f.vendor_id, f.device_id, ids);
    }, smm_image.name());
    return status;
  }
  CHIPSET_SERVICES_PROTOCOL *ServicesOf(const sim::LoadedImage &image) {
    return static_cast<CHIPSET_SERVICES_PROTOCOL *>(firmware().FindProtocol(image.handle(), gChipsetServicesProtocolGuid));
  }
  BootScriptState *SharedState() {
    auto *pcd = world_->Find<sim::PcdDatabase>();
    if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE)) return nullptr;
    return reinterpret_cast<BootScriptState *>(pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_STATE));
  }
  uint64_t SmramStateAddress() {
    auto *pcd = world_->Find<sim::PcdDatabase>();
    if (pcd == nullptr || !pcd->Has(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE)) return 0;
    return pcd->Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE);
  }

  const sim::BoardConfig &config() const { return config_; }

 private:
  sim::BoardConfig config_;
  std::unique_ptr<sim::World> world_;
  sim::AssembledBoard assembled_;
};

// Problems of one finished run, each a sentence; none is the verdict "sound".
class Findings {
 public:
  void Add(std::string problem) { problems_.push_back(std::move(problem)); }
  bool empty() const { return problems_.empty(); }
  std::string Text() const {
    std::string text;
    for (const auto &p : problems_) text += "  " + p + "\n";
    return text;
  }

 private:
  std::vector<std::string> problems_;
};

// The chipset services protocol on the image's handle is whole (Size 112, exactly slots 1, 5, 6,
// 9, 11, 12 and 13 filled) or absent, and present exactly when the entry succeeded.
inline void CheckServicesWhole(BoardRun &run, const sim::LoadedImage &image, Findings &findings) {
  CHIPSET_SERVICES_PROTOCOL *table = run.ServicesOf(image);
  bool succeeded = image.entry_status() == EFI_SUCCESS;
  if (succeeded != (table != nullptr))
    findings.Add(image.name() + ": entry returned " + StatusText(image.entry_status()) + " but the chipset services are " +
                 (table != nullptr ? "installed" : "absent"));
  if (table == nullptr) return;
  auto *slots = reinterpret_cast<void *const *>(table);
  static const std::set<int> kFilled = {1, 5, 6, 9, 11, 12, 13};
  bool whole = table->Size == sizeof(CHIPSET_SERVICES_PROTOCOL);
  for (int slot = 1; slot <= 13; ++slot) whole = whole && ((slots[slot] != nullptr) == (kFilled.count(slot) != 0));
  if (!whole) findings.Add(image.name() + ": the chipset services table is installed half-filled");
  bool name = run.firmware().FindProtocol(image.handle(), gEfiComponentNameProtocolGuid) != nullptr;
  bool name2 = run.firmware().FindProtocol(image.handle(), gEfiComponentName2ProtocolGuid) != nullptr;
  if (name != name2) findings.Add(image.name() + ": only one of the two component name protocols is installed");
}

// What the images may keep, as the world shows it now.
inline Kept MayKeep(BoardRun &run) {
  Kept kept;
  for (const auto &image : run.world().loader().images())
    if (auto *table = run.ServicesOf(*image)) kept.pool.insert(reinterpret_cast<uintptr_t>(table));
  if (void *tsc = run.firmware().FindConfigurationTable(gTscFrequencyTableGuid))
    kept.pool.insert(reinterpret_cast<uintptr_t>(tsc));
  if (BootScriptState *state = run.SharedState()) {
    kept.pages.insert(reinterpret_cast<uint64_t>(state));
    if (state->TableAddress != 0) kept.pages.insert(state->TableAddress);
  }
  if (uint64_t smram = run.SmramStateAddress()) {
    kept.smram.insert(smram);
    // The SMRAM copy names the table an SMM instance took over.
    auto *copy = reinterpret_cast<const BootScriptState *>(smram);
    if (copy->InSmram == 1 && copy->TableAddress != 0) kept.pages.insert(copy->TableAddress);
  }
  // A record a driver could not publish is still its own, in use for its own records; a host
  // image shows which one it holds.
  for (const auto &image : run.world().loader().images()) {
    if (!image->HasSymbol("CurrentScriptState")) continue;
    if (auto *state = *image->Variable<BootScriptState *>("CurrentScriptState")) {
      if (run.firmware().memory().FindPages(reinterpret_cast<uint64_t>(state)) != nullptr)
        kept.pages.insert(reinterpret_cast<uint64_t>(state));
      if (state->TableAddress != 0) kept.pages.insert(state->TableAddress);
    }
    if (auto *copy = *image->Variable<BootScriptState *>("SmramScriptState")) kept.smram.insert(reinterpret_cast<uintptr_t>(copy));
  }
  return kept;
}

// Every live block of the images that they may not keep is lost.
inline void CheckNothingLost(BoardRun &run, Findings &findings, const Kept &handed_out = {}) {
  Kept kept = MayKeep(run);
  for (const auto &image : run.world().loader().images()) {
    const std::string &owner = image->name();
    for (const sim::PoolBlock &block : run.firmware().memory().LivePool(owner))
      if (!kept.pool.count(block.address) && !handed_out.pool.count(block.address))
        findings.Add(owner + " lost a pool block of " + std::to_string(block.size) + " bytes at " + sim::Hex(block.address));
    for (const sim::PageRange &range : run.firmware().memory().LivePages(owner))
      if (!kept.pages.count(range.address))
        findings.Add(owner + " lost " + std::to_string(range.pages) + " pages at " + sim::Hex(range.address));
    if (auto *smm = run.world().Find<sim::SmmCore>())
      for (const sim::PoolBlock &block : smm->smram().Live(owner))
        if (!kept.smram.count(block.address))
          findings.Add(owner + " lost an SMRAM block of " + std::to_string(block.size) + " bytes");
  }
}

inline void CheckNoGuestError(BoardRun &run, Findings &findings) {
  if (!run.world().guest_errors().empty()) findings.Add("faults of the driver:\n" + run.world().GuestErrorText());
}

// The injected failure of the run, if one was.
inline const sim::InjectedFault *Injected(BoardRun &run) {
  const auto &injected = run.firmware().faults().injected();
  return injected.empty() ? nullptr : &injected.back();
}

// The status the entry owes: only the chipset services table's allocation and
// install, made after the initialisers, decide it.
inline EFI_STATUS ExpectedEntryStatus(const sim::InjectedFault *fault, const std::string &image) {
  if (fault == nullptr || fault->caller != image || !fault->step.empty()) return EFI_SUCCESS;
  if (fault->site == sim::FaultSite::kAllocatePool && fault->detail == "112 bytes") return EFI_OUT_OF_RESOURCES;
  if (fault->site == sim::FaultSite::kInstallProtocol && fault->detail == "chipset services") return fault->status;
  return EFI_SUCCESS;
}

// The services every board offers a caller, with arguments from the board, each returning its
// status; blocks it hands out are noted in `handed_out` (the caller's from then on).
struct ServiceCall {
  std::string name;
  std::function<EFI_STATUS(BoardRun &, CHIPSET_SERVICES_PROTOCOL &, Kept &handed_out)> call;
};

inline std::vector<ServiceCall> ServiceCallsOf(const sim::BoardConfig &config) {
  std::vector<ServiceCall> calls;
  for (UINTN port : {0u, 2u, 4u})
    calls.push_back({"SataPortReset(" + std::to_string(port) + ")",
                     [port](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &) { return s.SataPortReset(port); }});
  for (const sim::PciFunctionConfig &f : config.pci) {
    if (f.kind == sim::PciKind::kSubsystemId)
      calls.push_back({"ProgramSubsystemId(" + f.address.ToString() + ")",
                       [f](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &) {
                         return s.ProgramSubsystemId(f.address.bus, f.address.device, f.address.function, f.vendor_id,
                                                     f.device_id, 0x72708086);
                       }});
    calls.push_back({"QueryPciControllerPolicy(" + f.address.ToString() + ")",
                     [f](BoardRun &run, CHIPSET_SERVICES_PROTOCOL &s, Kept &) {
                       BOOLEAN policy = 2;
                       EFI_HANDLE handle = run.world().Find<sim::PciIoProtocols>()->HandleOf(f.address);
                       return s.QueryPciControllerPolicy(handle, &policy);
                     }});
    calls.push_back({"QueryPciFunctionPolicy(" + f.address.ToString() + ")",
                     [f](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &) {
                       BOOLEAN policy = 2;
                       return s.QueryPciFunctionPolicy(0, f.address.bus, f.address.device, f.address.function, 0, 0,
                                                       &policy);
                     }});
  }
  calls.push_back({"GetIrqRoutingInformation", [](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &out) {
                     VOID *t4 = nullptr, *t2 = nullptr, *t1 = nullptr;
                     UINT8 c4 = 0, c2 = 0, c1 = 0;
                     IRQ_ROUTING_RECORD *record = nullptr;
                     EFI_STATUS status = s.GetIrqRoutingInformation(&t4, &c4, &t2, &c2, &t1, &c1, &record);
                     if (status == EFI_SUCCESS && record != nullptr) {
                       out.pool.insert(reinterpret_cast<uintptr_t>(record));
                       out.pool.insert(reinterpret_cast<uintptr_t>(record->Table));
                     }
                     return status;
                   }});
  calls.push_back({"GetFlashRegionTable", [](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &) {
                     VOID *table = nullptr, *block = nullptr;
                     UINT64 count = 0;
                     return s.GetFlashRegionTable(&table, &count, &block);
                   }});
  calls.push_back({"BuildFlashRegionList", [](BoardRun &, CHIPSET_SERVICES_PROTOCOL &s, Kept &out) {
                     VOID *list = reinterpret_cast<VOID *>(1);
                     UINT8 count = 0;
                     EFI_STATUS status = s.BuildFlashRegionList(&list, &count);
                     if (status == EFI_SUCCESS) out.pool.insert(reinterpret_cast<uintptr_t>(list));
                     else if (list != nullptr) status = EFI_ABORTED;  // a failed call must leave no list behind
                     return status;
                   }});
  return calls;
}

// Frees what a service handed out, as its caller does.
inline void FreeHandedOut(BoardRun &run, const Kept &handed_out) {
  for (uintptr_t block : handed_out.pool) run.firmware().boot_services()->FreePool(reinterpret_cast<void *>(block));
}

// The status a service owes under the injected failure: pass-through of what
// PCI I/O and HandleProtocol answered, EFI_PROTOCOL_ERROR without platform settings, EFI_UNSUPPORTED
// and EFI_OUT_OF_RESOURCES for the allocations of slots 11 and 13; else what it gives unfaulted.
inline EFI_STATUS ExpectedServiceStatus(const std::string &service, const sim::InjectedFault *fault,
                                        EFI_STATUS unfaulted) {
  if (fault == nullptr) return unfaulted;
  auto is = [&](const char *prefix) { return service.rfind(prefix, 0) == 0; };
  switch (fault->site) {
    case sim::FaultSite::kHandleProtocol:
    case sim::FaultSite::kPciIoRead:
      return is("QueryPciControllerPolicy") ? fault->status : unfaulted;
    case sim::FaultSite::kLocateProtocol:
      return is("QueryPciFunctionPolicy") && fault->detail == "platform settings" ? EFI_PROTOCOL_ERROR : unfaulted;
    case sim::FaultSite::kAllocatePool:
      if (is("GetIrqRoutingInformation")) return EFI_UNSUPPORTED;
      if (is("BuildFlashRegionList")) return EFI_OUT_OF_RESOURCES;
      return unfaulted;
    default: return unfaulted;
  }
}

// What the unfaulted run of a scenario saw, for the faulted runs to be held against.
struct Reference {
  bool recording = true;
  std::map<std::string, EFI_STATUS> statuses;
  std::vector<sim::ReplayedWrite> writes;
  // Statuses a step may give; recorded by the unfaulted run, checked in every other.
  EFI_STATUS Status(const std::string &what, EFI_STATUS status) {
    if (recording) statuses[what] = status;
    return statuses.count(what) ? statuses[what] : status;
  }
};

struct Scenario {
  std::string name;
  // Runs the scenario on a fresh world built from the board; calls `arm` where the counting of
  // the firmware calls starts, and adds to `findings` what the run did wrong.
  std::function<void(BoardRun &, Findings &, Reference &, const std::function<void()> &arm)> body;
};

// The boot of the board as a firmware core does it, then the unload.
inline Scenario BootScenario() {
  return {"boot and unload", [](BoardRun &run, Findings &findings, Reference &, const std::function<void()> &arm) {
            arm();
            sim::LoadedImage &image = run.Boot();
            run.InstallLate();
            const sim::InjectedFault *fault = Injected(run);
            EFI_STATUS expected = ExpectedEntryStatus(fault, image.name());
            if (image.entry_status() != expected)
              findings.Add("entry returned " + StatusText(image.entry_status()) + ", it should give " +
                           StatusText(expected));
            CheckServicesWhole(run, image, findings);
            CheckNoGuestError(run, findings);
            CheckNothingLost(run, findings);
            if (image.entry_status() != EFI_SUCCESS) return;
            EFI_STATUS unloaded = image.Unload();
            // Without its loaded image protocol the entry sets no unload handler: the image stays.
            if (fault != nullptr && fault->site == sim::FaultSite::kHandleProtocol &&
                fault->detail == "EFI_LOADED_IMAGE_PROTOCOL") {
              if (unloaded != EFI_UNSUPPORTED) findings.Add("unload without a handler returned " + StatusText(unloaded));
              return;
            }
            // A refused withdrawal is passed on and changes nothing: the image stays whole.
            const sim::InjectedFault *refused = Injected(run);
            if (refused != nullptr && refused->site == sim::FaultSite::kUninstallProtocol) {
              if (unloaded != refused->status)
                findings.Add("a refused withdrawal made the unload return " + StatusText(unloaded));
              CheckServicesWhole(run, image, findings);
              CheckNoGuestError(run, findings);
              CheckNothingLost(run, findings);
              return;
            }
            if (unloaded != EFI_SUCCESS) findings.Add("unload returned " + StatusText(unloaded));
            if (run.ServicesOf(image) != nullptr) findings.Add("the chipset services stayed after the unload");
            for (EFI_EVENT event : run.firmware().EventHandles())
              if (run.firmware().FindEvent(event)->owner == image.name())
                findings.Add("an event of the unloaded image is still open");
            CheckNoGuestError(run, findings);
            CheckNothingLost(run, findings);
          }};
}

// One service call on the booted board, its handed-out blocks freed as its caller frees them.
inline Scenario ServiceScenario(const ServiceCall &call) {
  return {call.name, [call](BoardRun &run, Findings &findings, Reference &reference, const std::function<void()> &arm) {
            sim::LoadedImage &image = run.Boot();
            run.InstallLate();
            CHIPSET_SERVICES_PROTOCOL *services = run.ServicesOf(image);
            if (services == nullptr) {
              findings.Add("the unfaulted boot installed no chipset services");
              return;
            }
            Kept handed_out;
            arm();
            EFI_STATUS status = call.call(run, *services, handed_out);
            EFI_STATUS unfaulted = reference.Status(call.name, status);
            EFI_STATUS expected = ExpectedServiceStatus(call.name, Injected(run), unfaulted);
            if (status != expected)
              findings.Add(call.name + " returned " + StatusText(status) + ", it should give " + StatusText(expected));
            CheckNoGuestError(run, findings);
            CheckNothingLost(run, findings, handed_out);
            FreeHandedOut(run, handed_out);
            CheckNothingLost(run, findings);
          }};
}

// Subsystem IDs programmed before lock, enough of them that the table grows once, the lock, one
// more programmed in SMM by the SMM instance after ExitBootServices, then suspend and resume. The replay may lose
// records whose append failed (their status is not looked at), but it must replay, in order, only
// writes the unfaulted run replays, and every register it writes comes back as before suspend.
inline constexpr int kCallsBeforeLock = 130;

inline Scenario S3Scenario() {
  return {"S3 cycle", [](BoardRun &run, Findings &findings, Reference &reference, const std::function<void()> &arm) {
            arm();
            sim::LoadedImage &dxe = run.Boot();
            run.InstallLate();
            sim::LoadedImage &smm_image = run.Boot(/*in_smm=*/true);
            const auto &faults = run.firmware().faults().injected();
            const sim::InjectedFault *fault = faults.empty() ? nullptr : &faults.back();
            EFI_STATUS expected = ExpectedEntryStatus(fault, dxe.name());
            if (dxe.entry_status() != expected)
              findings.Add("tolvane: entry returned " + StatusText(dxe.entry_status()) + ", it should give " +
                           StatusText(expected));
            CheckServicesWhole(run, dxe, findings);
            // Once it knows it runs in SMM the image installs nothing. A firmware whose SMM base
            // protocol fails it leaves the image taking itself for a DXE driver, as designed.
            if (*smm_image.Variable<EFI_SMM_SYSTEM_TABLE2 *>("mSmst") != nullptr) {
              if (smm_image.entry_status() != EFI_SUCCESS)
                findings.Add("tolvane-smm: entry returned " + StatusText(smm_image.entry_status()));
              if (run.ServicesOf(smm_image) != nullptr) findings.Add("tolvane-smm installed the chipset services");
            }
            const sim::PciFunctionConfig *ehci = nullptr;
            for (const auto &f : run.config().pci)
              if (f.kind == sim::PciKind::kSubsystemId) ehci = &f;
            // Appends that fail are not looked at: the service succeeds whatever the boot script did.
            auto check = [&](EFI_STATUS status) {
              if (status != EFI_SUCCESS) findings.Add("ProgramSubsystemId returned " + StatusText(status));
            };
            CHIPSET_SERVICES_PROTOCOL *services = run.ServicesOf(dxe);
            for (int i = 0; i < kCallsBeforeLock && services != nullptr && ehci != nullptr; ++i)
              check(services->ProgramSubsystemId(ehci->address.bus, ehci->address.device, ehci->address.function,
                                                 ehci->vendor_id, ehci->device_id, 0x72700000u + uint32_t(i)));
            sim::SmmCore *smm = run.world().Find<sim::SmmCore>();
            if (smm != nullptr && smm->installed()) smm->ReadyToLock();
            // After lock, with boot services gone, the SMM instance records one more programming.
            run.firmware().ExitBootServices();
            if (smm != nullptr && smm->installed() && ehci != nullptr) check(run.ProgramInSmm(smm_image, *ehci, 0x1234ABCDu));
            if (smm != nullptr)
              for (const sim::SmmCallout &callout : smm->callouts())
                findings.Add(callout.caller + " called " + callout.callee + " out of SMRAM");

            // Every register the closed table writes, as it was before suspend.
            std::map<uint64_t, std::pair<unsigned, uint64_t>> before;
            if (BootScriptState *state = sim::ScriptStateInUse(run.world()); state != nullptr && state->TableAddress != 0) {
              sim::DecodedBootScript script = sim::DecodeBootScript(
                  reinterpret_cast<const uint8_t *>(state->TableAddress), uint64_t(state->UsedLength) + 3);
              for (const sim::BootScriptRecord &r : script.records)
                if (r.opcode == BOOT_SCRIPT_OPCODE_MEMORY_WRITE && r.count == 1 && r.width <= BOOT_SCRIPT_WIDTH_UINT32) {
                  unsigned width = sim::BootScriptUnitSize(r.width);
                  before[r.address] = {width, run.world().bus().Peek(r.address, width)};
                }
            }
            sim::Suspend(run.world());
            sim::ResumeResult resume = sim::Resume(run.world());
            if (reference.recording) {
              reference.writes = resume.writes;
              if (!resume.ok()) findings.Add("the unfaulted replay was refused: " + resume.fault->reason);
            }
            // In order, only what the unfaulted run replays.
            size_t next = 0;
            for (const sim::ReplayedWrite &w : resume.writes) {
              while (next < reference.writes.size() &&
                     !(reference.writes[next].address == w.address && reference.writes[next].width == w.width &&
                       reference.writes[next].value == w.value))
                ++next;
              if (next == reference.writes.size()) {
                findings.Add("the replay wrote " + sim::Hex(w.value) + " to " + sim::Hex(w.address) +
                             ", which the unfaulted replay does not write there in that order");
                break;
              }
              ++next;
            }
            // Nothing lost: the registers are back as they were.
            if (reference.recording || resume.writes.size() == reference.writes.size())
              for (const auto &[address, unit] : before)
                if (run.world().bus().Peek(address, unit.first) != unit.second)
                  findings.Add("the register at " + sim::Hex(address) + " did not come back after resume");
            if (!resume.ok()) {
              // Refused only where nothing was saved that could be replayed: the lock box requests'
              // statuses are not looked at, so a failed save leaves resume without the table.
              auto *handler = run.world().Find<sim::LockBoxHandler>();
              const sim::LockBox *address = handler != nullptr ? handler->Find(gScriptAddressLockBoxGuid) : nullptr;
              uint64_t table = 0;
              if (address != nullptr && address->bytes.size() == sizeof table)
                std::memcpy(&table, address->bytes.data(), sizeof table);
              bool saved = table != 0;
              if (saved) findings.Add("the replay of a saved table was refused: " + resume.fault->reason);
              if (resume.fault->reason.empty()) findings.Add("the replay was refused without a reason");
            }
            CheckNoGuestError(run, findings);
            CheckNothingLost(run, findings);
          }};
}

struct SweepFigures {
  uint64_t runs = 0;
  uint64_t points = 0;  // (call, status) pairs failed
  uint64_t findings = 0;
};

// Counts the calls at `site` the scenario makes once armed, then runs it again for every one of
// them failing, with each status in turn.
inline void SweepSite(const Board &board, const Scenario &scenario, sim::FaultSite site,
                      const std::vector<EFI_STATUS> &statuses, SweepFigures &figures) {
  Reference reference;
  uint64_t count = 0;
  {
    BoardRun run(board.config);
    Findings findings;
    uint64_t base = 0;
    scenario.body(run, findings, reference, [&] { base = run.firmware().faults().At(site).calls(); });
    count = run.firmware().faults().At(site).calls() - base;
    ++figures.runs;
    EXPECT_TRUE(findings.empty()) << board.name << ", " << scenario.name << ", nothing failing:\n" << findings.Text();
  }
  reference.recording = false;
  const char *site_name = sim::FaultSiteOf(site).name;
  for (uint64_t k = 1; k <= count; ++k) {
    for (EFI_STATUS status : statuses) {
      BoardRun run(board.config);
      Findings findings;
      scenario.body(run, findings, reference, [&] { run.firmware().faults().At(site).FailNth(k, status); });
      ++figures.runs;
      ++figures.points;
      const sim::InjectedFault *fault = Injected(run);
      std::string label = board.name + ", " + scenario.name + ", " + site_name + " call " + std::to_string(k) + " of " +
                          std::to_string(count) + " failing with " + StatusText(status);
      if (fault == nullptr) {
        findings.Add("the call was never made");
      } else {
        label += " (" + fault->caller + (fault->step.empty() ? "" : " in " + fault->step) +
                 (fault->detail.empty() ? "" : ", " + fault->detail) + ")";
      }
      figures.findings += !findings.empty();
      EXPECT_TRUE(findings.empty()) << label << ":\n" << findings.Text();
    }
  }
}

}  // namespace reliability

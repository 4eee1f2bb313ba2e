// The SMM model as strict as SMM hardware: SMM as a mode of entry, SMI handlers and SmiManage,
// the SMRAM ranges and their report, calls out of SMRAM and into it, SMRAM of other drivers.
// The callers are the test itself or driver functions that any image has (the protocol lookup),
// so nothing here depends on what the driver's SMM instance does after its entry.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "sim/hex.h"
#include "tests/support/fixture.h"

namespace {

constexpr EFI_GUID kTestHandler = MakeGuid("5A5A5A5A-0000-4000-8000-000000000001");
using LocateFn = VOID *(*)(CONST EFI_GUID *);

class SmmTest : public test::BoardTest {
 protected:
  sim::SmmCore &Smm() { return *world().Find<sim::SmmCore>(); }
  // An image loaded into SMM whose entry has returned: its code lies in SMRAM.
  sim::LoadedImage &SmmImage() { return Boot(sim::LoadOptions{.name = "smm-driver", .in_smm = true}); }
  // The protocol lookup every image carries, which calls LocateProtocol of the boot services.
  static void *Lookup(sim::LoadedImage &image) {
    return image.Function<LocateFn>("LocateProtocolInterface")(&gEfiPcdProtocolGuid);
  }
  std::vector<std::string> TakeGuestErrors() {
    std::vector<std::string> messages;
    for (const auto &e : world().guest_errors()) messages.push_back(e.message);
    world().ClearGuestErrors();
    return messages;
  }
};

// ---- SMM is how code was entered ------------------------------------------------------------------

TEST_F(SmmTest, InSmmAndTheSmstAnswerByHowTheCodeWasEntered) {
  EFI_SMM_BASE2_PROTOCOL *base2 = Smm().base2();
  BOOLEAN in = TRUE;
  EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
  ASSERT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
  EXPECT_EQ(in, FALSE);
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_UNSUPPORTED);
  EXPECT_EQ(smst, nullptr);
  Smm().RunInSmm([&] {
    EXPECT_TRUE(Smm().in_smm());
    ASSERT_EQ(base2->InSmm(base2, &in), EFI_SUCCESS);
    EXPECT_EQ(in, TRUE);
    EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
    // Entries nest, and the outer one is still SMM after the inner one left.
    Smm().RunInSmm([] {});
    EXPECT_TRUE(Smm().in_smm());
  });
  EXPECT_EQ(smst, Smm().smst());
  EXPECT_FALSE(Smm().in_smm());
  EXPECT_FALSE(Smm().on_smram_stack());
}

TEST_F(SmmTest, AnSmmImagesEntryRunsInSmmAndOnTheSmramStack) {
  sim::LoadedImage &image = SmmImage();
  // The entry is the SMM core's dispatch: its own calls of boot services are no calls out.
  EXPECT_TRUE(Smm().callouts().empty());
  EXPECT_FALSE(image.in_entry());
  EXPECT_TRUE(Smm().smram().Contains(image.loaded_image().ImageBase));
  sim::LoadedImage &dxe = Boot();
  EXPECT_FALSE(Smm().smram().Contains(dxe.loaded_image().ImageBase));
}

// ---- SMI handlers and SmiManage --------------------------------------------------------------------

struct Seen {
  void *buffer = nullptr;
  UINTN size = 0;
  bool from_smm = false;
  int calls = 0;
};
Seen g_seen;

EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  g_seen.buffer = CommBuffer;
  g_seen.size = *CommBufferSize;
  g_seen.calls++;
  static_cast<uint8_t *>(CommBuffer)[0] = 0xA5;
  *CommBufferSize = 1;
  return EFI_SUCCESS;
}

TEST_F(SmmTest, SmiManageAndCommunicateReachTheHandlersOfOneRegistryOnTheCallersBuffer) {
  g_seen = {};
  EFI_SMM_SYSTEM_TABLE2 *smst = Smm().smst();
  EFI_HANDLE dispatch = nullptr;
  Smm().RunInSmm([&] { ASSERT_EQ(smst->SmiHandlerRegister(RecordingHandler, &kTestHandler, &dispatch), EFI_SUCCESS); });
  Smm().RegisterSmiHandler(kTestHandler, [](const sim::SmiRequest &request, void *, UINTN *) {
    g_seen.from_smm = request.from_smm;
    return EFI_SUCCESS;
  });

  uint8_t message[16] = {};
  UINTN size = sizeof message;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Smm().RunInSmm([&] { status = smst->SmiManage(&kTestHandler, nullptr, message, &size); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(g_seen.buffer, message) << "the caller's own buffer, not a copy";
  EXPECT_EQ(g_seen.size, sizeof message);
  EXPECT_EQ(size, 1u) << "the handler's answer length";
  EXPECT_EQ(message[0], 0xA5);
  EXPECT_TRUE(g_seen.from_smm);

  // Communicate: the header's GUID picks the same handlers; the message behind it is theirs.
  EFI_PHYSICAL_ADDRESS page = 0xFFFFFFFF;
  std::string error;
  ASSERT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &page, "test", &error),
            EFI_SUCCESS);
  auto *header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(page);
  header->HeaderGuid = kTestHandler;
  header->MessageLength = 8;
  UINTN comm_size = 24 + 8;
  auto *communication = world().Find<sim::SmmCommunication>()->protocol();
  EXPECT_EQ(communication->Communicate(communication, header, &comm_size), EFI_SUCCESS);
  EXPECT_EQ(g_seen.buffer, header->Data);
  EXPECT_EQ(g_seen.calls, 2);
  EXPECT_FALSE(g_seen.from_smm);
  EXPECT_EQ(header->MessageLength, 1u);

  size = sizeof message;
  const EFI_GUID unknown = MakeGuid("5A5A5A5A-0000-4000-8000-000000000002");
  Smm().RunInSmm([&] {
    EXPECT_EQ(smst->SmiManage(&unknown, nullptr, message, &size), EFI_NOT_FOUND);
    EXPECT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_SUCCESS);
    EXPECT_EQ(smst->SmiHandlerUnRegister(dispatch), EFI_INVALID_PARAMETER);
    EXPECT_EQ(smst->SmiHandlerRegister(nullptr, &kTestHandler, &dispatch), EFI_INVALID_PARAMETER);
  });
  header->HeaderGuid = unknown;
  comm_size = 24 + 8;
  EXPECT_EQ(communication->Communicate(communication, header, &comm_size), EFI_NOT_FOUND);
  EXPECT_EQ(g_seen.calls, 2);
}

// ---- SMRAM ranges and EFI_SMM_ACCESS2_PROTOCOL ------------------------------------------------------

TEST_F(SmmTest, GetCapabilitiesReportsThePoolAndStackAndEverySmmImage) {
  // Mapped into SMRAM by the load; its entry is not needed here.
  sim::LoadedImage &image = Load(sim::LoadOptions{.name = "smm-driver", .in_smm = true});
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(firmware().LocateProtocol(gEfiSmmAccess2ProtocolGuid));
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->GetCapabilities(access, nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINTN size = sizeof(EFI_SMRAM_DESCRIPTOR);
  EFI_SMRAM_DESCRIPTOR map[8] = {};
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));
  EXPECT_EQ(map[0].PhysicalSize, 0u) << "a short map is left alone";
  size = sizeof map;
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  ASSERT_EQ(size, 2 * sizeof(EFI_SMRAM_DESCRIPTOR));

  const sim::Smram &smram = Smm().smram();
  EXPECT_EQ(map[0].PhysicalStart, smram.base());
  EXPECT_EQ(map[0].PhysicalSize, smram.size() + sim::Smram::kStackSize);
  auto base = reinterpret_cast<uint64_t>(image.loaded_image().ImageBase);
  EXPECT_EQ(map[1].PhysicalStart, base);
  EXPECT_GE(map[1].PhysicalSize, image.loaded_image().ImageSize);
  EXPECT_EQ(map[1].PhysicalSize % EFI_PAGE_SIZE, 0u);
  // What is SMRAM is exactly what the map reports, at each range's edges.
  auto reported = [&](uint64_t address) {
    return (address >= map[0].PhysicalStart && address - map[0].PhysicalStart < map[0].PhysicalSize) ||
           (address >= map[1].PhysicalStart && address - map[1].PhysicalStart < map[1].PhysicalSize);
  };
  for (const EFI_SMRAM_DESCRIPTOR &d : {map[0], map[1]}) {
    EXPECT_EQ(d.CpuStart, d.PhysicalStart);
    EXPECT_EQ(d.RegionState, EFI_SMRAM_CLOSED);
    for (uint64_t address : {d.PhysicalStart - 1, d.PhysicalStart, d.PhysicalStart + d.PhysicalSize - 1,
                             d.PhysicalStart + d.PhysicalSize})
      EXPECT_EQ(smram.Overlaps(address, 1), reported(address)) << sim::Hex(address);
  }
  EXPECT_EQ(access->OpenState, FALSE);
  EXPECT_EQ(access->LockState, FALSE);
  Smm().ReadyToLock();
  ASSERT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  EXPECT_EQ(map[1].RegionState, EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED);
  EXPECT_EQ(access->LockState, TRUE);
}

TEST(SmmAccess, ABoardCanLeaveTheAccessProtocolOutAndItGoesWithSmmBase2) {
  sim::World world;
  auto &smm = world.AddComponent<sim::SmmCore>(world);
  smm.Install(/*access2=*/false);
  EXPECT_NE(world.firmware().LocateProtocol(gEfiSmmBase2ProtocolGuid), nullptr);
  EXPECT_EQ(world.firmware().LocateProtocol(gEfiSmmAccess2ProtocolGuid), nullptr);
  smm.Uninstall();
  smm.Install();
  EXPECT_NE(world.firmware().LocateProtocol(gEfiSmmAccess2ProtocolGuid), nullptr);
  smm.Uninstall();
  EXPECT_EQ(world.firmware().LocateProtocol(gEfiSmmAccess2ProtocolGuid), nullptr);
  EXPECT_EQ(world.firmware().LocateProtocol(gEfiSmmBase2ProtocolGuid), nullptr);
  EXPECT_TRUE(world.guest_errors().empty()) << world.GuestErrorText();
}

// ---- Calls out of SMRAM --------------------------------------------------------------------------

TEST_F(SmmTest, SmmCodeCallingOutOfSmramAfterItsEntryIsRecordedAndAGuestError) {
  sim::LoadedImage &image = SmmImage();
  sim::LoadedImage &dxe = Boot();
  // The DXE image's code in SMM lies outside SMRAM: what it calls is not the SMM driver's doing.
  Smm().RunInSmm([&] { EXPECT_NE(Lookup(dxe), nullptr); });
  EXPECT_TRUE(Smm().callouts().empty());
  EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();

  Smm().RunInSmm([&] { EXPECT_NE(Lookup(image), nullptr) << "the call itself goes through"; });
  ASSERT_EQ(Smm().callouts().size(), 1u);
  EXPECT_EQ(Smm().callouts()[0].caller, "smm-driver");
  EXPECT_EQ(Smm().callouts()[0].callee, "LocateProtocol");
  EXPECT_EQ(TakeGuestErrors(), std::vector<std::string>{"smm-driver called LocateProtocol, which lies outside SMRAM"});

  // Outside SMM, SMRAM is closed: the image's code should not run at all, and what it calls shows it.
  EXPECT_NE(Lookup(image), nullptr);
  EXPECT_EQ(Smm().callouts().size(), 1u);
  std::vector<std::string> errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("smm-driver called LocateProtocol from its code in SMRAM, run outside SMM"),
            std::string::npos)
      << errors[0];
}

// ---- Calls into SMRAM from outside SMM -------------------------------------------------------------

TEST_F(SmmTest, ClosedSmramRefusesNotificationsUnloadAndProtocolMembersFromOutsideSmm) {
  sim::LoadedImage &image = SmmImage();
  sim::LoadedImage &dxe = Boot();
  void *in_smram = image.Symbol("LocateProtocolInterface");
  void *outside = dxe.Symbol("LocateProtocolInterface");
  EXPECT_TRUE(sim::MayCallProtocolMember(world(), outside, "a DXE member"));
  bool in_smm = false;
  Smm().RunInSmm([&] { in_smm = sim::MayCallProtocolMember(world(), in_smram, "an SMM member"); });
  EXPECT_TRUE(in_smm);
  EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
  EXPECT_FALSE(sim::MayCallProtocolMember(world(), in_smram, "slot 5 of the chipset services table"));
  std::vector<std::string> errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("slot 5 of the chipset services table lies in SMRAM", 0), 0u) << errors[0];

  // A DXE event whose notification function lies in SMRAM is never run.
  auto notify = reinterpret_cast<EFI_EVENT_NOTIFY>(image.Symbol("OnDxeSmmReadyToLock"));
  EFI_EVENT event = nullptr;
  ASSERT_EQ(firmware().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &event, "smm-driver"), EFI_SUCCESS);
  ASSERT_EQ(firmware().SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(firmware().FindEvent(event)->notify_count, 0u);
  errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the notification function of an event of smm-driver lies in SMRAM"), std::string::npos);

  // UnloadImage calls an unload handler in SMRAM from outside SMM: refused, and the image stays.
  image.loaded_image().Unload = reinterpret_cast<EFI_IMAGE_UNLOAD>(image.Symbol("ImageUnloadHandler"));
  EXPECT_EQ(image.Unload(), EFI_ACCESS_DENIED);
  EXPECT_FALSE(image.unloaded());
  errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the Unload handler of smm-driver lies in SMRAM"), std::string::npos);
  image.loaded_image().Unload = nullptr;
}

// Before the SMM core is installed SMRAM is open: code in it may still be reached from outside.
TEST(SmramOpen, BeforeTheSmmCoreIsInstalledSmramCodeMayRunFromOutside) {
  sim::World world;
  auto &smm = world.AddComponent<sim::SmmCore>(world);
  void *block = smm.AllocateForDriver("smm-driver", 16);
  EXPECT_FALSE(smm.smram_closed());
  EXPECT_TRUE(sim::MayCallProtocolMember(world, block, "a member"));
  smm.Install();
  EXPECT_TRUE(smm.smram_closed());
  EXPECT_FALSE(sim::MayCallProtocolMember(world, block, "a member"));
  ASSERT_EQ(world.guest_errors().size(), 1u);
}

// ---- SMRAM of other SMM drivers -------------------------------------------------------------------

TEST_F(SmmTest, SmmCodeMayChangeOnlyTheSmramBlocksOfItsOwner) {
  auto *other = static_cast<uint8_t *>(Smm().AllocateForDriver("other-driver", 32));
  auto *own = static_cast<uint8_t *>(Smm().AllocateForDriver("smm-driver", 32));
  EXPECT_EQ(other[31], sim::SmmCore::kForeignFill);
  struct Case {
    const char *what;
    std::string owner;
    uint8_t *target;
    bool fault;
  };
  for (const Case &c : {Case{"its own block", "smm-driver", own, false},
                        Case{"another driver's block", "smm-driver", other, true},
                        Case{"the other driver, its own block", "other-driver", other, false},
                        Case{"code of no named owner", "", other, false}}) {
    SCOPED_TRACE(c.what);
    Smm().RunInSmm([&] { c.target[7] ^= 0xFF; }, c.owner);
    std::vector<std::string> errors = TakeGuestErrors();
    if (!c.fault) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("smm-driver wrote into SMRAM it does not own: the block of other-driver"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("offset 7"), std::string::npos) << errors[0];
  }

  // Nested entries: the inner driver's writes to its own block are not the outer one's, and the
  // outer one's own write to a foreign block before the inner entry is still found.
  Smm().RunInSmm(
      [&] {
        other[1] ^= 0xFF;
        Smm().RunInSmm([&] { other[2] ^= 0xFF; }, "other-driver");
        own[3] ^= 0xFF;
      },
      "smm-driver");
  std::vector<std::string> errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("offset 1"), std::string::npos) << errors[0];
}

}  // namespace

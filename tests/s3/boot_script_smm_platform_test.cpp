// The SMM instance on platforms whose SMM pieces answer otherwise than the board's own: an SMM
// access protocol whose SMRAM map does not fit or starts with the legacy A segment, an SMM core
// whose lookup or allocation succeeds without a pointer, and a second instance that finds the
// shared record no longer describing the table the SMRAM copy holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/s3/s3_fixture.h"

namespace {

using s3test::S3Test;

class SmmPlatformTest : public S3Test {
 protected:
  EFI_STATUS SmmInitStatus() {
    const sim::ImageStep *init = nullptr;
    for (const sim::ImageStep &step : world().steps())
      if (step.image == "tolvane-smm" && step.name == "BootScriptInit") init = &step;
    EXPECT_NE(init, nullptr);
    return init == nullptr ? EFI_ABORTED : init->status;
  }
  void AppendAtBootTime(sim::LoadedImage &dxe) {
    const uint16_t value = 0x0101;
    ASSERT_EQ(Append(dxe, BOOT_SCRIPT_WIDTH_UINT16, s3test::kEhciLock, 1, &value), EFI_SUCCESS);
  }
};

// ---- SMRAM maps.

enum class MapAnswer { kLargerThanTheRoom, kLegacySegmentFirst };
MapAnswer g_map_answer = MapAnswer::kLargerThanTheRoom;
constexpr uint64_t kLegacySegment = 0xA0000;

// Reports success either way. Larger than the room: the size of a map one descriptor longer than
// the room given, with nothing written. Legacy segment first: the A segment, then the board's map.
EFI_STATUS EFIAPI AnsweringGetCapabilities(CONST EFI_SMM_ACCESS2_PROTOCOL *, UINTN *size, EFI_SMRAM_DESCRIPTOR *map) {
  sim::SmmCore &smm = *sim::World::Current().Find<sim::SmmCore>();
  if (g_map_answer == MapAnswer::kLargerThanTheRoom) {
    *size += sizeof(EFI_SMRAM_DESCRIPTOR);
    return EFI_SUCCESS;
  }
  UINTN rest = *size - sizeof(EFI_SMRAM_DESCRIPTOR);
  EFI_STATUS status = smm.GetCapabilities(&rest, map + 1);
  if (status != EFI_SUCCESS) return status;
  map[0] = EFI_SMRAM_DESCRIPTOR{kLegacySegment, kLegacySegment, 0x20000, map[1].RegionState};
  *size = rest + sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

struct MapCase {
  const char *name;
  MapAnswer answer;
  EFI_STATUS init_status;
  bool taken_over;
};

class SmramMapTest : public SmmPlatformTest, public ::testing::WithParamInterface<MapCase> {};

// A map that does not fit is no map: nothing is checked against it, and nothing is taken over. A
// range below the table, as the A segment lies below ACPI NVS, does not make the table SMRAM.
TEST_P(SmramMapTest, TheInstanceKeepsOnlyAMapThatFitsAndChecksAgainstEveryRange) {
  static EFI_SMM_ACCESS2_PROTOCOL access{};
  access.GetCapabilities = AnsweringGetCapabilities;
  g_map_answer = GetParam().answer;
  Smm().Uninstall();
  Smm().Install(/*access2=*/false);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(firmware().InstallProtocol(&handle, gEfiSmmAccess2ProtocolGuid, &access), EFI_SUCCESS);

  sim::LoadedImage &dxe = Boot();
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(SmmInitStatus(), GetParam().init_status);
  UINTN board_ranges = 0;
  EXPECT_EQ(Smm().GetCapabilities(&board_ranges, nullptr), EFI_BUFFER_TOO_SMALL);
  board_ranges /= sizeof(EFI_SMRAM_DESCRIPTOR);
  const UINTN kept = *smm.Variable<UINTN>("mSmramRangeCount");
  if (GetParam().answer == MapAnswer::kLargerThanTheRoom) {
    EXPECT_EQ(kept, 0u);
  } else {
    ASSERT_EQ(kept, board_ranges + 1);
    EXPECT_EQ(smm.Variable<EFI_SMRAM_DESCRIPTOR>("mSmramRanges")[0].CpuStart, kLegacySegment);
  }

  AppendAtBootTime(dxe);
  Smm().ReadyToLock();
  BootScriptState *current = *smm.Variable<BootScriptState *>("CurrentScriptState");
  if (GetParam().taken_over) {
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->TableAddress, SharedState()->TableAddress);
    EXPECT_EQ(AppendOfLength(smm, 20), EFI_SUCCESS);
  } else {
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AccessProtocols, SmramMapTest,
    ::testing::Values(MapCase{"LargerThanTheRoom", MapAnswer::kLargerThanTheRoom, EFI_NOT_FOUND, false},
                      MapCase{"LegacySegmentFirst", MapAnswer::kLegacySegmentFirst, EFI_SUCCESS, true}),
    [](const ::testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

// ---- SMM services that succeed without a pointer.

decltype(EFI_SMM_SYSTEM_TABLE2::SmmLocateProtocol) g_locate = nullptr;

EFI_STATUS EFIAPI LocateStateWithoutInterface(CONST EFI_GUID *protocol, VOID *registration, VOID **interface) {
  if (protocol != nullptr && *protocol == gBootScriptSmramStateGuid) {
    *interface = nullptr;
    return EFI_SUCCESS;
  }
  return g_locate(protocol, registration, interface);
}

EFI_STATUS EFIAPI AllocateWithoutBlock(EFI_MEMORY_TYPE, UINTN, VOID **buffer) {
  *buffer = nullptr;
  return EFI_SUCCESS;
}

struct ServiceCase {
  const char *name;
  std::function<void(EFI_SMM_SYSTEM_TABLE2 &smst)> alter;
  EFI_STATUS init_status;
  bool taken_over;
};

class NullAnswerTest : public SmmPlatformTest, public ::testing::WithParamInterface<ServiceCase> {};

// A lookup that finds no interface is no shared copy: the instance makes and publishes its own. An
// allocation without a block is a failed one: nothing is kept, hooked or taken over.
TEST_P(NullAnswerTest, ASuccessWithoutAPointerIsNoPointer) {
  sim::LoadedImage &dxe = Boot();
  g_locate = Smm().smst()->SmmLocateProtocol;
  GetParam().alter(*Smm().smst());
  sim::LoadedImage &smm = BootSmm();
  EXPECT_EQ(SmmInitStatus(), GetParam().init_status);
  auto *smram_state = *smm.Variable<BootScriptState *>("SmramScriptState");
  AppendAtBootTime(dxe);
  Smm().ReadyToLock();
  BootScriptState *current = *smm.Variable<BootScriptState *>("CurrentScriptState");
  if (GetParam().taken_over) {
    ASSERT_NE(smram_state, nullptr);
    EXPECT_TRUE(Smm().smram().Overlaps(reinterpret_cast<uint64_t>(smram_state), sizeof(BootScriptState)));
    EXPECT_EQ(Smm().LocateSmmProtocol(gBootScriptSmramStateGuid), smram_state);
    EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE),
              reinterpret_cast<uint64_t>(smram_state));
    EXPECT_EQ(current, smram_state);
    EXPECT_EQ(AppendOfLength(smm, 20), EFI_SUCCESS);
  } else {
    EXPECT_EQ(smram_state, nullptr);
    EXPECT_EQ(Smm().LocateSmmProtocol(gBootScriptSmramStateGuid), nullptr);
    EXPECT_EQ(Pcd().Get64(gBootScriptTokenSpaceGuid, PCD_BOOT_SCRIPT_SMM_STATE), 0u);
    EXPECT_TRUE(Smm().notifications().empty());
    EXPECT_EQ(current, nullptr);
    EXPECT_EQ(AppendOfLength(smm, 20), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
}

INSTANTIATE_TEST_SUITE_P(
    SmmCores, NullAnswerTest,
    ::testing::Values(
        ServiceCase{"LookupWithoutInterface", [](EFI_SMM_SYSTEM_TABLE2 &s) { s.SmmLocateProtocol = LocateStateWithoutInterface; },
                    EFI_SUCCESS, true},
        ServiceCase{"AllocationWithoutBlock", [](EFI_SMM_SYSTEM_TABLE2 &s) { s.SmmAllocatePool = AllocateWithoutBlock; },
                    EFI_OUT_OF_RESOURCES, false}),
    [](const ::testing::TestParamInfo<ServiceCase> &info) { return std::string(info.param.name); });

// ---- A second instance's takeover.

struct MovedCase {
  const char *name;
  std::function<void(BootScriptState &shared, sim::World &world)> alter;
};

class SecondTakeoverTest : public SmmPlatformTest, public ::testing::WithParamInterface<MovedCase> {};

// The first instance has taken the table over; the shared record then names other pages than the
// SMRAM copy does. A second instance whose notification runs after that takes nothing over and
// leaves the copy alone; the first goes on appending to the table it holds.
TEST_P(SecondTakeoverTest, ASharedRecordThatNoLongerMatchesTheSmramCopyIsNotTakenOver) {
  sim::LoadedImage &dxe = Boot();
  sim::LoadedImage &first = BootSmm();
  AppendAtBootTime(dxe);
  Smm().ReadyToLock();
  BootScriptState *state = *first.Variable<BootScriptState *>("CurrentScriptState");
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(AppendOfLength(first, 20), EFI_SUCCESS);

  sim::LoadedImage &second = BootSmm("tolvane-smm-2");
  ASSERT_EQ(*second.Variable<BootScriptState *>("SmramScriptState"), state);
  GetParam().alter(*SharedState(), world());
  const BootScriptState before = *state;
  auto notify = second.Function<EFI_SMM_NOTIFY_FN>("OnSmmReadyToLock");
  EFI_STATUS status = EFI_DEVICE_ERROR;
  Smm().RunInSmm([&] { status = notify(&gEfiSmmReadyToLockProtocolGuid, nullptr, nullptr); }, second.name());
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(*second.Variable<BootScriptState *>("CurrentScriptState"), nullptr);
  EXPECT_EQ(std::memcmp(state, &before, sizeof before), 0);
  EXPECT_EQ(AppendOfLength(second, 20), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(AppendOfLength(first, 20), EFI_SUCCESS);
  EXPECT_EQ(state->TableAddress, before.TableAddress);
  EXPECT_EQ(state->UsedLength, before.UsedLength + 20);
}

INSTANTIATE_TEST_SUITE_P(
    SharedRecord, SecondTakeoverTest,
    ::testing::Values(
        // Any code can rewrite ACPI NVS: fewer pages, still holding the records of lock.
        MovedCase{"PageCountMoved", [](BootScriptState &s, sim::World &) { s.PageCount = 2; }},
        // The table copied elsewhere, with the script address box naming the copy: only SMM code
        // can still update the box once SMM is locked.
        MovedCase{"TableMovedWithTheAddressBox",
                  [](BootScriptState &s, sim::World &w) {
                    uint64_t pages = 0;
                    std::string error;
                    ASSERT_EQ(w.firmware().memory().AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, s.PageCount,
                                                                  &pages, "other-smm-driver", &error),
                              EFI_SUCCESS);
                    std::memcpy(reinterpret_cast<void *>(pages), reinterpret_cast<void *>(s.TableAddress),
                                s.PageCount * EFI_PAGE_SIZE);
                    s.TableAddress = pages;
                    auto *box =
                        const_cast<sim::LockBox *>(w.Find<sim::LockBoxHandler>()->Find(gScriptAddressLockBoxGuid));
                    ASSERT_EQ(box->bytes.size(), sizeof(pages));
                    std::memcpy(box->bytes.data(), &pages, sizeof(pages));
                  }}),
    [](const ::testing::TestParamInfo<MovedCase> &info) { return std::string(info.param.name); });

}  // namespace

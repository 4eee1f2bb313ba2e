// Every build-time constant of the driver is data its code reads when it runs, in both builds: a
// firmware engineer patches the value in the built image for a board, before its entry, and the
// driver does what the new value says.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/guids.h"
#include "platform/protocols/chipset_services.h"
#include "platform/protocols/boot_script.h"
#include "sim/boards/flash_board.h"
#include "sim/boards/strings_board.h"
#include "tests/support/fixture.h"

namespace {

constexpr uint64_t kSpiBase = 0xFED01000;
// Works out to 0xFED010FC. Written compares the start address of a write for equality, so this has
// to be the exact address of the access.
constexpr uint64_t kSpiModeControl = kSpiBase + 0xFC;

class BuildConstantsTest : public test::BoardTest {
 protected:
  // Counts a read by its start address alone, whatever its size. The range is half open: a read at
  // from matches, one at to does not.
  bool Read(uint64_t from, uint64_t to) {
    for (const sim::Access &a : world().trace().accesses())
      if (a.space == sim::AddressSpace::kMemory && a.IsRead() && a.address >= from && a.address < to) return true;
    return false;
  }
  bool Written(uint64_t address) {
    for (const sim::Access &a : world().trace().accesses())
      if (a.space == sim::AddressSpace::kMemory && a.IsWrite() && a.address == address) return true;
    return false;
  }
};

// Each case pairs a patch, applied between Load and Start, with a check run after the entry. The
// order matters: a value patched after Start would come too late for what the entry has already
// read.
TEST_F(BuildConstantsTest, APatchedConstantIsWhatTheDriverReads) {
  // The lambdas that capture by reference call world() and firmware() when they run, so they see
  // the world the loop has just built, not the one that existed when this table was filled.
  const struct {
    const char *name;
    std::function<void(sim::LoadedImage &)> patch;
    std::function<void(sim::LoadedImage &)> check;
  } cases[] = {
      {"ScriptReservePages", [](sim::LoadedImage &image) { image.Patch<UINT16>("ScriptReservePages", 5); },
       [&](sim::LoadedImage &image) {
         ASSERT_EQ(Services()->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS);
         auto *state = *image.Variable<BootScriptState *>("CurrentScriptState");
         EXPECT_EQ(state->PageCount, 7u) << "the reserve and two pages";
       }},
      {"VersionTableAddress",
       [&](sim::LoadedImage &image) {
         // The table must sit in flash at the new address before the entry looks for it. The check
         // then wants a read within 0x100 bytes of that address and none within 0x100 bytes of the
         // default one.
         std::vector<uint8_t> table = sim::VersionTableBytes(sim::kDefaultVersionTexts);
         world().Find<sim::FlashBoard>()->window().WriteImage(0xFFC43000, table.data(), table.size());
         image.Patch<UINT32>("VersionTableAddress", 0xFFC43000);
       },
       [&](sim::LoadedImage &) {
         EXPECT_TRUE(Read(0xFFC43000, 0xFFC43100));
         EXPECT_FALSE(Read(sim::kVersionTableAddress, sim::kVersionTableAddress + 0x100));
       }},
      {"FlashBaseAddress", [](sim::LoadedImage &image) { image.Patch<UINT32>("FlashBaseAddress", 0xFF800000); },
       [](sim::LoadedImage &image) { EXPECT_EQ(*image.Variable<UINT64>("mFlashBaseAddress"), 0xFF800000u); }},
      {"SkipSpiModeRestore", [](sim::LoadedImage &image) { image.Patch<BOOLEAN>("SkipSpiModeRestore", TRUE); },
       [&](sim::LoadedImage &) { EXPECT_FALSE(Written(kSpiModeControl)); }},
      {"AcpiIoBase and PmTimerStuckReads",
       [](sim::LoadedImage &image) {
         image.Patch<UINT16>("AcpiIoBase", 0x500);
         image.Patch<UINT32>("PmTimerStuckReads", 3);
       },
       [&](sim::LoadedImage &) {
         // Nothing answers at 0x508 on this board: three reads that do not move end the wait.
         size_t reads = 0;
         for (const sim::Access &a : world().trace().accesses()) {
           if (a.space != sim::AddressSpace::kIo) continue;
           EXPECT_EQ(a.address, 0x508u);
           ++reads;
         }
         // One read gives the starting value and three more find it unchanged, so four port reads
         // in total, each at 0x500 + 8.
         EXPECT_EQ(reads, 1u + 3u);
         EXPECT_EQ(firmware().FindConfigurationTable(gTscFrequencyTableGuid), nullptr);
         world().ClearGuestErrors();
       }},
      {"the flash region list",
       [](sim::LoadedImage &image) {
         image.Patch<UINT32>("FlashListRegion0Base", 0xFFE00000);
         image.Patch<UINT32>("FlashListRegion0Length", 0x1000);
         image.Patch<UINT32>("FlashListRegion1Base", 0xFFF00000);
         image.Patch<UINT32>("FlashListRegion1Length", 0x2000);
       },
       [&](sim::LoadedImage &) {
         VOID *list = nullptr;
         UINT8 count = 0;
         ASSERT_EQ(Services()->BuildFlashRegionList(&list, &count), EFI_SUCCESS);
         ASSERT_EQ(count, 2);
         const auto *words = static_cast<const UINT32 *>(list);
         // Each region takes two words, base then length, so a count of 2 means four words to
         // compare.
         EXPECT_EQ(std::vector<UINT32>(words, words + 4), (std::vector<UINT32>{0xFFE00000, 0x1000, 0xFFF00000, 0x2000}));
         firmware().boot_services()->FreePool(list);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Destroys the old world before the new one is constructed; assignment alone would build the
    // second while the first was still alive.
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    sim::LoadedImage &image = Load();
    c.patch(image);
    EXPECT_EQ(image.Start(), EFI_SUCCESS);
    c.check(image);
  }
}

}  // namespace

// The image entry, the chipset services table, the driver name and the unload, through a loaded
// image on the built-in board.
#include <gtest/gtest.h>

#include <string>

#include "core/driver_name.h"
#include "platform/guids.h"
#include "platform/protocols/component_name.h"
#include "platform/protocols/driver_supported_efi_version.h"
#include "sim/firmware/pointer_registration.h"
#include "tests/support/fixture.h"
#include "tests/support/guard_page.h"

namespace {

class ImageEntryTest : public test::BoardTest {
 protected:
  bool OnImage(sim::LoadedImage &image, const EFI_GUID &guid) {
    return firmware().FindProtocol(image.handle(), guid) != nullptr;
  }
  // Dereferences the result of Find without a check, so the board in use must carry this protocol.
  sim::PointerRegistrationProtocol &Registration() { return *world().Find<sim::PointerRegistrationProtocol>(); }
  // The clean-up withdrew every address the driver registered, the latest first, so the protocol
  // holds nothing of the image; its own pointer, registered first, goes last.
  void ExpectEveryRegistrationWithdrawn(sim::LoadedImage &image) {
    // Reads the registrations backwards for the comparison: addresses registered as A, B, C must
    // have been withdrawn as C, B, A. A missing, extra or repeated withdrawal breaks the equality
    // too.
    std::vector<uint64_t> registered = Registration().registered();
    EXPECT_EQ(Registration().deregistered(), std::vector<uint64_t>(registered.rbegin(), registered.rend()));
    EXPECT_TRUE(Registration().held().empty());
    // Calling back() on an empty vector is undefined, so this stops the helper first. An ASSERT
    // here returns from the helper only; the calling test goes on.
    ASSERT_FALSE(Registration().deregistered().empty());
    EXPECT_EQ(Registration().deregistered().back(), reinterpret_cast<uint64_t>(image.Symbol("PointerRegistration")));
  }
};

TEST_F(ImageEntryTest, PublishesTheServicesTableAndTheNameAndVersionProtocols) {
  sim::LoadedImage &image = Boot();

  CHIPSET_SERVICES_PROTOCOL *services = Services();
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(services->Size, 112u);
  EXPECT_EQ(services->Reserved, 0u);
  // AllocatePool does not clear the memory it hands out, so these slots are null only if the
  // driver makes them so. A caller can then test a slot before calling through it.
  for (void *slot : {services->Slot2, services->Slot3, services->Slot4, services->Slot7, services->Slot8,
                     services->Slot10})
    EXPECT_EQ(slot, nullptr);
  // The interface found on the image's own handle must be the very pointer that Services() gave,
  // not a second copy of the table.
  EXPECT_EQ(firmware().FindProtocol(image.handle(), gChipsetServicesProtocolGuid), services);
  // The table is boot-services pool memory of the image.
  const sim::PoolBlock *block = firmware().memory().FindPool(services);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 112u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(block->owner, image.name());

  EXPECT_TRUE(OnImage(image, gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(OnImage(image, gEfiComponentName2ProtocolGuid));
  auto *version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL *>(
      firmware().FindProtocol(image.handle(), gEfiDriverSupportedEfiVersionProtocolGuid));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->Length, 8u);
  // The upper half is the major revision and the lower half the minor: 2 and 0x1E = 30, which is
  // UEFI 2.30, also written 2.3.
  EXPECT_EQ(version->FirmwareVersion, 0x0002001Eu);
  EXPECT_NE(image.loaded_image().Unload, nullptr);

  // The name protocols in one call, then the version protocol, then the services table.
  std::vector<EFI_GUID> order;
  // The comparison relies on ProtocolsOn listing entries in the order they were installed. The
  // loaded image protocol leads because the firmware puts it on the handle at load, before the
  // entry runs.
  for (const sim::ProtocolEntry &entry : firmware().ProtocolsOn(image.handle())) order.push_back(entry.guid);
  const std::vector<EFI_GUID> expected = {gEfiLoadedImageProtocolGuid, gEfiComponentNameProtocolGuid,
                                          gEfiComponentName2ProtocolGuid, gEfiDriverSupportedEfiVersionProtocolGuid,
                                          gChipsetServicesProtocolGuid};
  EXPECT_TRUE(order == expected);
}

// One request to GetDriverName: rfc4646 picks the instance installed under the Component Name 2
// GUID, false the older ISO 639-2 one, and status is what the call must return.
struct NameCase {
  bool rfc4646;
  const char *language;
  EFI_STATUS status;
};

TEST_F(ImageEntryTest, DriverNameAnswersForTheEnglishCodesOfEachInstance) {
  sim::LoadedImage &image = Boot();
  auto *iso = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
      firmware().FindProtocol(image.handle(), gEfiComponentNameProtocolGuid));
  auto *rfc = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
      firmware().FindProtocol(image.handle(), gEfiComponentName2ProtocolGuid));
  ASSERT_NE(iso, nullptr);
  ASSERT_NE(rfc, nullptr);
  EXPECT_STREQ(iso->SupportedLanguages, "eng");
  EXPECT_STREQ(rfc->SupportedLanguages, "en");

  // The ISO instance compares three letters, so "engl" passes on its first three while "en" ends
  // too early. The RFC instance supports just "en", and the longer "eng" and "en-US" do not match
  // that tag.
  const NameCase cases[] = {
      {false, "eng", EFI_SUCCESS},      {false, "engl", EFI_SUCCESS},     {false, "en", EFI_UNSUPPORTED},
      {false, "fra", EFI_UNSUPPORTED},  {true, "en", EFI_SUCCESS},        {true, "eng", EFI_UNSUPPORTED},
      {true, "en-US", EFI_UNSUPPORTED}, {true, "fr", EFI_UNSUPPORTED},
  };
  for (const NameCase &c : cases) {
    EFI_COMPONENT_NAME_PROTOCOL *instance = c.rfc4646 ? rfc : iso;
    CHAR16 *name = nullptr;
    // GetDriverName takes a pointer to non-const characters, so the literal is copied into a
    // writable string that lives through the call.
    std::string language = c.language;
    EXPECT_EQ(instance->GetDriverName(instance, language.data(), &name), c.status)
        << (c.rfc4646 ? "RFC 4646 " : "ISO 639-2 ") << c.language;
    if (c.status == EFI_SUCCESS) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::u16string(name), u"Tolvane");
    } else {
      EXPECT_EQ(name, nullptr) << "nothing is written on failure";
    }
  }

  // The null checks come before the language is looked at: "eng" is not supported by the RFC
  // instance, yet with a null name pointer that instance still answers EFI_INVALID_PARAMETER, not
  // EFI_UNSUPPORTED.
  for (EFI_COMPONENT_NAME_PROTOCOL *instance : {iso, rfc}) {
    CHAR16 *name = nullptr;
    char language[] = "eng";
    EXPECT_EQ(instance->GetDriverName(instance, nullptr, &name), EFI_INVALID_PARAMETER);
    EXPECT_EQ(instance->GetDriverName(instance, language, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(name, nullptr);
    // The driver names no controllers, so the answer is the same with null arguments as with
    // usable ones on the next call; no parameter check gets in ahead of it.
    EXPECT_EQ(instance->GetControllerName(instance, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(instance->GetControllerName(instance, image.handle(), image.handle(), language, &name),
              EFI_UNSUPPORTED);
    EXPECT_EQ(name, nullptr);
  }
}

TEST_F(ImageEntryTest, FailingTableAllocationInstallsNothingThatWouldDangle) {
  sim::LoadedImage &image = Load();
  // Set after Load, so the failures strike the driver's own allocations during Start and not the
  // loading of the image.
  firmware().faults().pool_allocation.FailEvery();
  EXPECT_EQ(image.Start(), EFI_OUT_OF_RESOURCES);
  firmware().faults().pool_allocation.Clear();

  EXPECT_EQ(Services(), nullptr);
  // Only the firmware's own loaded image protocol is left on the handle.
  ASSERT_EQ(firmware().ProtocolsOn(image.handle()).size(), 1u);
  EXPECT_TRUE(OnImage(image, gEfiLoadedImageProtocolGuid));
  // The clean-up ran.
  ExpectEveryRegistrationWithdrawn(image);
}

TEST_F(ImageEntryTest, RefusedServicesInstallIsReturnedAndNothingIsLeftBehind) {
  // The refusal covers this one GUID, so the name and version protocols are installed before the
  // entry fails. That gives the clean-up something to remove, unlike a failure at the first
  // install.
  firmware().faults().RefuseInstall(gChipsetServicesProtocolGuid);
  sim::LoadedImage &image = Load();
  EXPECT_EQ(image.Start(), EFI_OUT_OF_RESOURCES) << "the install's own status";
  firmware().faults().RefuseInstall(gChipsetServicesProtocolGuid, false);

  EXPECT_EQ(Services(), nullptr);
  // The table has been freed by now, so a module variable that still pointed at it would dangle.
  EXPECT_EQ(*image.Variable<void *>("mChipsetServices"), nullptr);
  ASSERT_EQ(firmware().ProtocolsOn(image.handle()).size(), 1u);
  EXPECT_TRUE(OnImage(image, gEfiLoadedImageProtocolGuid));
  // The table is recognised by its size of 112 bytes among the blocks this image still owns, so
  // another live block of the same size would fail the check as well.
  for (const sim::PoolBlock &block : firmware().memory().LivePool(image.name()))
    EXPECT_NE(block.size, 112u) << "the services table was freed";
  ExpectEveryRegistrationWithdrawn(image);
}

using FindLanguageStringFn = EFI_STATUS (*)(CONST CHAR8 *, CONST CHAR8 *, CONST DRIVER_NAME_ENTRY *, CHAR16 **,
                                            BOOLEAN);

// Tables and language lists other than the driver's own, to walk every separator rule.
TEST_F(ImageEntryTest, FindLanguageStringWalksLanguageListsAndTableRows) {
  // The image is loaded but never started: the function is called directly and works from its
  // arguments alone, with no need for what the entry sets up.
  sim::LoadedImage &image = Load();
  auto find = image.Function<FindLanguageStringFn>("FindLanguageString");
  // Rows are tried from the top and a row tag matches when the request begins with it. So "en-GB"
  // stops at the "en" that ends the second row, and the third row is never reached although it is
  // an exact match. The row of nulls ends the table.
  const DRIVER_NAME_ENTRY table[] = {
      {"fra;;fr", u"French"}, {"deu;de-DE;;en", u"German"}, {"en-GB", u"Unreached"}, {nullptr, nullptr}};
  // A null language list ends the table even when the row has a name, so this one has no usable
  // rows.
  const DRIVER_NAME_ENTRY empty[] = {{nullptr, u"Never"}};
  // With iso TRUE the supported list is a run of three-letter codes without separators, so
  // "engfradeu" reads as eng, fra, deu. With FALSE it is a list of tags separated by semicolons. A
  // null name means the call must leave the out-parameter alone.
  const struct {
    const char *language;
    const char *supported;
    const DRIVER_NAME_ENTRY *table;
    BOOLEAN iso;
    EFI_STATUS status;
    const char16_t *name;
  } cases[] = {
      {"fra", "engfradeu", table, TRUE, EFI_SUCCESS, u"French"},  // the second code of a run
      {"deu", "engfradeu", table, TRUE, EFI_SUCCESS, u"German"},
      {"spa", "engfradeu", table, TRUE, EFI_UNSUPPORTED, nullptr},
      {"fr", "en;;;fr", table, FALSE, EFI_SUCCESS, u"French"},     // past a run of separators
      {"en", "de;en", table, FALSE, EFI_SUCCESS, u"German"},        // the last tag of a later row
      {"en-GB", "en-GB", table, FALSE, EFI_SUCCESS, u"German"},     // a row tag that begins the request
      {"e", "e;en", table, FALSE, EFI_UNSUPPORTED, nullptr},        // supported, but no row tag matches
      {"en", "en-GB;fr", table, FALSE, EFI_UNSUPPORTED, nullptr},   // a tag longer than the request
      {"en", "en", empty, FALSE, EFI_UNSUPPORTED, nullptr},         // an empty table
      {"en", nullptr, table, FALSE, EFI_UNSUPPORTED, nullptr},
      {"en", "en", nullptr, FALSE, EFI_UNSUPPORTED, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.language << " in " << (c.supported ? c.supported : "(null)"));
    CHAR16 *name = nullptr;
    EXPECT_EQ(find(c.language, c.supported, c.table, &name, c.iso), c.status);
    if (c.name != nullptr) {
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(std::u16string(name), c.name);
    } else {
      EXPECT_EQ(name, nullptr);
    }
  }
  // The parameter check comes before the list and table checks.
  CHAR16 *name = nullptr;
  // The same null list gave EFI_UNSUPPORTED in the cases above, where the language was valid; here
  // the null language decides first. The next call does the same for a null name pointer.
  EXPECT_EQ(find(nullptr, nullptr, nullptr, &name, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(find("eng", nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST_F(ImageEntryTest, UnloadRemovesEveryProtocolAndFreesTheTable) {
  sim::LoadedImage &image = Boot();
  CHIPSET_SERVICES_PROTOCOL *services = Services();
  ASSERT_NE(services, nullptr);

  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Services(), nullptr);
  // After the unload, services is just an address to look up. It must not be dereferenced, since
  // the block behind it is gone.
  EXPECT_EQ(firmware().memory().FindPool(services), nullptr);
  EXPECT_TRUE(firmware().ProtocolsOn(image.handle()).empty());
  EXPECT_EQ(*image.Variable<void *>("mChipsetServices"), nullptr);
  ExpectEveryRegistrationWithdrawn(image);
}

TEST_F(ImageEntryTest, RefusedUninstallKeepsTheDriverRunningUntilALaterUnload) {
  sim::LoadedImage &image = Boot();
  CHIPSET_SERVICES_PROTOCOL *services = Services();
  // A protocol held open makes the firmware refuse its removal, which is how the unload is made to
  // fail here.
  firmware().HoldOpen(image.handle(), gChipsetServicesProtocolGuid);

  // The multiple uninstall's own status, passed on unchanged.
  EXPECT_EQ(image.Unload(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services(), services);
  EXPECT_TRUE(OnImage(image, gEfiDriverSupportedEfiVersionProtocolGuid)) << "the refused call changes nothing";
  EXPECT_TRUE(OnImage(image, gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(OnImage(image, gEfiComponentName2ProtocolGuid));
  EXPECT_NE(firmware().memory().FindPool(services), nullptr);
  // Registrations may be withdrawn only once the uninstall has succeeded; done earlier, they would
  // be lost to a driver that stays loaded and in use.
  EXPECT_TRUE(Registration().deregistered().empty());

  firmware().HoldOpen(image.handle(), gChipsetServicesProtocolGuid, false);
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Services(), nullptr);
  ExpectEveryRegistrationWithdrawn(image);
}

TEST_F(ImageEntryTest, MissingDxeServicesLeaveThePointerNull) {
  // Has to precede Boot, because the entry looks the table up while it runs. Its absence is not
  // fatal: the pointer stays null and the services are still published.
  firmware().SetDxeServicesPublished(false);
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(*image.Variable<void *>("mDxeServices"), nullptr);
  EXPECT_NE(Services(), nullptr);
}

TEST_F(ImageEntryTest, TwoImagesKeepSeparateModuleVariables) {
  sim::LoadedImage &first = Boot({.name = "first"});
  sim::LoadedImage &second = Boot({.name = "second"});
  auto *first_table = *first.Variable<CHIPSET_SERVICES_PROTOCOL *>("mChipsetServices");
  auto *second_table = *second.Variable<CHIPSET_SERVICES_PROTOCOL *>("mChipsetServices");
  ASSERT_NE(first_table, nullptr);
  ASSERT_NE(second_table, nullptr);
  EXPECT_NE(first_table, second_table);
  // These are the addresses of the variables, not their values: each loaded image has its own copy
  // of the module data, even though both come from the same file.
  EXPECT_NE(first.Variable<void *>("mChipsetServices"), second.Variable<void *>("mChipsetServices"));
  EXPECT_EQ(firmware().FindProtocol(second.handle(), gChipsetServicesProtocolGuid), second_table);

  // Unloading the first image clears and frees through its own variables. The second must keep its
  // pointer, and a lookup of the services now finds the second table.
  EXPECT_EQ(first.Unload(), EFI_SUCCESS);
  EXPECT_EQ(*second.Variable<CHIPSET_SERVICES_PROTOCOL *>("mChipsetServices"), second_table);
  EXPECT_EQ(Services(), second_table);
}

// One start of the driver: variant selects the image file through ImagePath, revision goes into
// the system table header before the entry, and status is what Start must return.
struct RevisionCase {
  const char *variant;
  UINT32 revision;
  EFI_STATUS status;
};

TEST_F(ImageEntryTest, SystemTableRevisionCheck) {
  const RevisionCase cases[] = {
      {"", 0, EFI_SUCCESS},                                   // a minimum of 0 switches the check off
      {"min-revision", 0x0002001D, EFI_INCOMPATIBLE_VERSION},  // one below the minimum
      {"min-revision", 0x0002001E, EFI_SUCCESS},               // equal to it
  };
  for (const RevisionCase &c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " revision " + std::to_string(c.revision));
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    firmware().system_table()->Hdr.Revision = c.revision;
    sim::LoadedImage &image = Load({.path = sim::ImagePath(c.variant)});
    EXPECT_EQ(image.Start(), c.status);
    if (c.status == EFI_INCOMPATIBLE_VERSION) {
      EXPECT_TRUE(world().steps().empty()) << "no initialiser runs";
      EXPECT_EQ(firmware().ProtocolsOn(image.handle()).size(), 1u) << "nothing is installed";
      // Still null because the revision check comes before the entry stores any table pointer. A
      // refused start therefore has nothing to undo, and no registration call is made either.
      EXPECT_EQ(*image.Variable<void *>("mBootServices"), nullptr) << "the tables are not even recorded";
      EXPECT_TRUE(Registration().calls().empty());
    } else {
      EXPECT_NE(Services(), nullptr);
    }
  }
}

TEST_F(ImageEntryTest, InitialisersRunInTheirFixedOrder) {
  Boot();
  std::vector<std::string> names;
  for (const sim::ImageStep &step : world().steps()) names.push_back(step.name);
  // The names must match in number as well as order, so a step added, dropped or moved in the
  // entry has to be changed here too. The test that follows also counts on ten steps.
  const std::vector<std::string> order = {"ServiceTables", "PointerRegistrationInit", "DxeServices",
                                          "InitializeTscFrequency", "SpiInitialize", "LocateHiiProtocols",
                                          "InitializeFlashDevice", "RegisterStringPackagesA",
                                          "RegisterStringPackagesB", "BootScriptInit"};
  EXPECT_EQ(names, order);
}

TEST_F(ImageEntryTest, AFailingInitialiserDoesNotStopTheSequence) {
  // Without pages the boot script set-up fails, and the entry goes on all the same.
  firmware().faults().page_allocation.FailEvery();
  Boot();
  // Ten is the full sequence. It is asserted, not just expected, because back() below needs a list
  // that is not empty.
  ASSERT_EQ(world().steps().size(), 10u);
  EXPECT_EQ(world().steps().back().name, "BootScriptInit");
  EXPECT_EQ(world().steps().back().status, EFI_OUT_OF_RESOURCES);
  EXPECT_NE(Services(), nullptr);
}

}  // namespace

namespace {

// A component name protocol held open by another agent: the unload's one withdrawal is refused,
// its status comes back, and the driver stays whole and working until a later unload succeeds.
TEST_F(ImageEntryTest, ARefusedWithdrawalOfAnyProtocolKeepsTheWholeDriver) {
  // Holds each protocol the driver installs in turn, so the refusal falls on the first, a middle
  // or the last one. An unload that removed them one by one would leave a part behind in some of
  // these rounds.
  for (const EFI_GUID *held : {&gEfiComponentNameProtocolGuid, &gEfiComponentName2ProtocolGuid,
                               &gEfiDriverSupportedEfiVersionProtocolGuid, &gChipsetServicesProtocolGuid}) {
    SCOPED_TRACE(sim::GuidName(*held));
    world_.reset();
    world_ = std::make_unique<sim::World>();
    sim::BuildDefaultBoard(world());
    sim::LoadedImage &image = Boot();
    CHIPSET_SERVICES_PROTOCOL *services = Services();
    // Counted before the unload attempt, so that the refused call can be compared with the state
    // just ahead of it.
    const size_t protocols = firmware().ProtocolsOn(image.handle()).size();
    const size_t events = firmware().EventCount();
    firmware().HoldOpen(image.handle(), *held);

    EXPECT_EQ(image.Unload(), EFI_INVALID_PARAMETER) << "the multiple uninstall's own status";
    EXPECT_FALSE(image.unloaded());
    EXPECT_EQ(firmware().ProtocolsOn(image.handle()).size(), protocols) << "every protocol still there";
    EXPECT_EQ(Services(), services);
    EXPECT_NE(firmware().memory().FindPool(services), nullptr) << "the table is not freed";
    EXPECT_TRUE(Registration().deregistered().empty());
    EXPECT_EQ(firmware().EventCount(), events);
    // A call through the table shows that it still works, which the unchanged pointers and counts
    // alone would not prove.
    EXPECT_EQ(services->ProgramSubsystemId(0, 29, 0, 0x8086, 0x0F34, 0x72708086), EFI_SUCCESS) << "still working";

    firmware().HoldOpen(image.handle(), *held, false);
    EXPECT_EQ(image.Unload(), EFI_SUCCESS);
    EXPECT_TRUE(firmware().ProtocolsOn(image.handle()).empty());
    ExpectEveryRegistrationWithdrawn(image);
  }
}

// A failed entry withdraws what it installed in one call: refused, it changes nothing, not half.
TEST_F(ImageEntryTest, AFailedEntryWithdrawsItsProtocolsAllOrNothing) {
  sim::LoadedImage &image = Load();
  // Two faults work together: the refused services install makes the entry fail after the other
  // protocols are in place, and the held version protocol then makes the clean-up's withdrawal
  // fail as well.
  firmware().faults().RefuseInstall(gChipsetServicesProtocolGuid);
  firmware().HoldOpen(image.handle(), gEfiDriverSupportedEfiVersionProtocolGuid);
  EXPECT_EQ(image.Start(), EFI_OUT_OF_RESOURCES) << "the entry's own status";
  EXPECT_TRUE(OnImage(image, gEfiDriverSupportedEfiVersionProtocolGuid));
  EXPECT_TRUE(OnImage(image, gEfiComponentNameProtocolGuid)) << "the refused call removed nothing";
  EXPECT_TRUE(OnImage(image, gEfiComponentName2ProtocolGuid));
  // The firmware discards the image whatever a failed entry returns: what stayed dangles, and the
  // simulator says so.
  EXPECT_FALSE(world().guest_errors().empty());
  world().ClearGuestErrors();
}

// Every install refused: the entry fails with nothing on the handle, so it asks for no withdrawal,
// which would name no protocol at all.
TEST_F(ImageEntryTest, AFailedEntryWithNothingInstalledWithdrawsNothing) {
  sim::LoadedImage &image = Load();
  sim::CallFault &install = firmware().faults().At(sim::FaultSite::kInstallProtocol);
  sim::CallFault &uninstall = firmware().faults().At(sim::FaultSite::kUninstallProtocol);
  install.FailEvery();
  const uint64_t withdrawals = uninstall.calls();
  EXPECT_EQ(image.Start(), EFI_OUT_OF_RESOURCES);
  install.Clear();
  EXPECT_EQ(uninstall.calls(), withdrawals);
  EXPECT_FALSE(*image.Variable<BOOLEAN>("mNameProtocolsInstalled"));
  EXPECT_FALSE(*image.Variable<BOOLEAN>("mDriverVersionInstalled"));
  ASSERT_EQ(firmware().ProtocolsOn(image.handle()).size(), 1u);
  EXPECT_TRUE(OnImage(image, gEfiLoadedImageProtocolGuid));
  EXPECT_TRUE(world().guest_errors().empty());
}

// Build-time constants are data the code reads when it runs: a board's patch of the built image,
// made before the entry, changes what the driver does.
TEST_F(ImageEntryTest, APatchedConstantIsWhatTheDriverReads) {
  {
    sim::LoadedImage &image = Load();
    // One above the revision the firmware reports, so the check must refuse it by the smallest
    // margin. The default build has a minimum of 0, which would let this board through.
    image.Patch<UINT32>("MinimumSystemTableRevision", firmware().system_table()->Hdr.Revision + 1);
    EXPECT_EQ(image.Start(), EFI_INCOMPATIBLE_VERSION);
    EXPECT_EQ(Services(), nullptr);
  }
  {
    sim::LoadedImage &image = Load({.name = "no-unload"});
    // With a count of 0 the entry still succeeds but sets no unload handler, and the firmware then
    // answers an unload request with EFI_UNSUPPORTED.
    image.Patch<UINT8>("UnloadImageCount", 0);
    EXPECT_EQ(image.Start(), EFI_SUCCESS);
    EXPECT_EQ(image.loaded_image().Unload, nullptr) << "no unload handler";
    EXPECT_EQ(image.Unload(), EFI_UNSUPPORTED);
  }
}

// Through the ISO 639-2 instance, a request shorter than a code is compared up to its NUL and no
// further: the NUL is the last byte before a page without access.
TEST_F(ImageEntryTest, AShortLanguageIsNotReadPastItsEnd) {
  sim::LoadedImage &image = Boot();
  auto *name = image.Variable<EFI_COMPONENT_NAME_PROTOCOL>("mComponentName");
  for (const char *language : {"", "e", "en"}) {
    SCOPED_TRACE(std::string("\"") + language + "\"");
    // Each request gets its own guarded copy, so a read past the NUL faults instead of passing
    // unnoticed. For "en" the comparison must stop at the third byte, where NUL differs from 'g'.
    test::GuardedBytes request(language);
    CHAR16 *driver_name = nullptr;
    EXPECT_EQ(name->GetDriverName(name, const_cast<CHAR8 *>(request.text()), &driver_name), EFI_UNSUPPORTED);
    EXPECT_EQ(driver_name, nullptr);
  }
  auto same = image.Function<BOOLEAN (*)(CONST CHAR8 *, CONST CHAR8 *)>("SameIso639Code");
  test::GuardedBytes e("e"), empty(""), eng("eng"), e_too("e");
  // Both orders are tried because either argument may be the shorter one, and the end of each has
  // to stop the comparison.
  EXPECT_FALSE(same(e.text(), eng.text()));
  EXPECT_FALSE(same(eng.text(), e.text()));
  EXPECT_FALSE(same(empty.text(), eng.text()));
  EXPECT_TRUE(same(e.text(), e_too.text())) << "both end together";
  // Three equal letters settle the match, so the 'l' in fourth place does not count.
  EXPECT_TRUE(same(eng.text(), "engl"));
}

}  // namespace

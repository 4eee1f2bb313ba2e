// The simulated firmware as a driver sees it through the boot services table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/guids.h"
#include "sim/firmware/image_references.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/pointer_registration.h"
#include "tests/support/fixture.h"

namespace {

// Works on a bare world without an assembled board. A test that needs a further component adds it
// itself.
class FirmwareTest : public test::WorldTest {
 protected:
  EFI_BOOT_SERVICES *bs() { return firmware().boot_services(); }
  // Guest errors are what some of these tests provoke; they are checked, then cleared.
  void ExpectGuestError(const std::string &source) {
    // The error must be the only one, so a call that also upsets something else fails here.
    // Clearing it lets the next provoked error be counted from zero. If this assertion fails,
    // nothing is cleared.
    ASSERT_EQ(world().guest_errors().size(), 1u) << world().GuestErrorText();
    EXPECT_EQ(world().guest_errors()[0].source, source);
    world().ClearGuestErrors();
  }
};

// These GUIDs and the two ints below serve only as keys and addresses. The tests compare the
// pointers and do not read what they point to.
const EFI_GUID kA = MakeGuid("11111111-2222-3333-4444-555555555555");
const EFI_GUID kB = MakeGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");
int a_interface, b_interface;

TEST_F(FirmwareTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  // The refusal is set on the second protocol of the call, so the first is already installed when
  // the call fails and has to be taken back.
  firmware().faults().RefuseInstall(kB);
  EXPECT_TRUE(EFI_ERROR(bs()->InstallMultipleProtocolInterfaces(&handle, &kA, &a_interface, &kB, &b_interface,
                                                                 nullptr)));
  EXPECT_EQ(handle, nullptr) << "the handle created for the call is gone again";
  EXPECT_EQ(firmware().LocateProtocol(kA), nullptr);

  // Passing false withdraws the refusal, so the same call now goes through and fills in the
  // handle.
  firmware().faults().RefuseInstall(kB, false);
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kA, &a_interface, &kB, &b_interface, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(firmware().FindProtocol(handle, kA), &a_interface);
  // The same protocol twice on one handle is refused, and nothing else of the call stays.
  int other;
  // The new protocol is named before the one the handle already carries. In the other order the
  // call could fail before there was anything to undo.
  const EFI_GUID kC = MakeGuid("CCCCCCCC-2222-3333-4444-555555555555");
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kC, &other, &kA, &other, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware().FindProtocol(handle, kC), nullptr);
}

TEST_F(FirmwareTest, UninstallMultipleIsAllOrNothing) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallMultipleProtocolInterfaces(&handle, &kA, &a_interface, &kB, &b_interface, nullptr),
            EFI_SUCCESS);
  // Holding the second protocol open makes its removal fail after the first is already gone, which
  // is what forces the firmware to put the first back.
  firmware().HoldOpen(handle, kB);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kA, &a_interface, &kB, &b_interface, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware().FindProtocol(handle, kA), &a_interface) << "restored";
  EXPECT_EQ(firmware().FindProtocol(handle, kB), &b_interface);
  // The wrong interface pointer does not match.
  firmware().HoldOpen(handle, kB, false);
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kA, &b_interface, nullptr), EFI_INVALID_PARAMETER);
  // With the hold released and the right pointers the same call succeeds, so the refusals above
  // left the handle intact.
  EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(handle, &kA, &a_interface, &kB, &b_interface, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(firmware().HandleExists(handle)) << "a handle with no protocol left is gone";
}

struct Log {
  std::vector<std::string> entries;
};
// The event's context carries only a name, so the notify function finds its log here. A test must
// point it at its own log before any event fires.
Log *g_log;
// Records "name@TPL". The firmware is reached through the current world because a notify function
// is handed nothing but its event and context.
VOID EFIAPI LogNotify(EFI_EVENT, VOID *context) {
  g_log->entries.push_back(std::string(static_cast<const char *>(context)) + "@" +
                           std::to_string(sim::World::Current().firmware().current_tpl()));
}

TEST_F(FirmwareTest, SignalledEventsRunByNotifyTpl) {
  Log log;
  g_log = &log;
  EFI_EVENT low = nullptr, high = nullptr;
  // Arrays and not string literals, because the context is a non-const pointer. They are static,
  // so they outlive the events.
  static char kLow[] = "callback", kHigh[] = "notify";
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, kLow, &low), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, kHigh, &high), EFI_SUCCESS);

  // Below the notify TPL a signal runs the function at once, at its TPL.
  bs()->SignalEvent(low);
  EXPECT_EQ(log.entries, std::vector<std::string>{"callback@8"});

  // At or above it the function waits for the TPL to drop; the higher one runs first.
  log.entries.clear();
  // Raises to 16, which is neither below the callback's 8 nor below the notify's 16, so both
  // functions have to wait.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  // The lower event is signalled first, so the order seen later can come only from the TPLs and
  // not from the order of the signals.
  bs()->SignalEvent(low);
  bs()->SignalEvent(high);
  bs()->SignalEvent(low);  // still pending: runs once
  EXPECT_TRUE(log.entries.empty());
  // Dropping the TPL runs what is pending: the function at 16 and then the one at 8, each at its
  // own TPL, before the call returns.
  bs()->RestoreTPL(old);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"notify@16", "callback@8"}));
  EXPECT_EQ(firmware().current_tpl(), TPL_APPLICATION);

  // A closed event is gone: signalling it is the caller's fault.
  EXPECT_EQ(bs()->CloseEvent(low), EFI_SUCCESS);
  // The caller gets an error status, and the misuse is also recorded as a guest error under the
  // service's name.
  EXPECT_EQ(bs()->SignalEvent(low), EFI_INVALID_PARAMETER);
  ExpectGuestError("SignalEvent");
}

TEST_F(FirmwareTest, ProtocolNotifyIsSignalledForEveryLaterInstall) {
  Log log;
  g_log = &log;
  EFI_EVENT event = nullptr;
  static char kName[] = "a";
  void *registration = nullptr;
  bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, kName, &event);
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kA, event, &registration), EFI_SUCCESS);
  EXPECT_TRUE(log.entries.empty()) << "registration alone signals nothing";
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  // Three installs give two signals: A on the first handle, none for B, then A on the second. The
  // TPL is below the callback's, so each signal runs at once and the two do not merge into one.
  bs()->InstallProtocolInterface(&h1, &kA, EFI_NATIVE_INTERFACE, &a_interface);
  bs()->InstallProtocolInterface(&h2, &kB, EFI_NATIVE_INTERFACE, &b_interface);
  bs()->InstallProtocolInterface(&h2, &kA, EFI_NATIVE_INTERFACE, &b_interface);
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST_F(FirmwareTest, PoolIsAccountedAndADoubleFreeIsCaught) {
  void *block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 40, &block), EFI_SUCCESS);
  // The record is read while the block is live. Freeing the block takes it off the live list, so
  // it must not be used after that.
  const sim::PoolBlock *record = firmware().memory().FindPool(block);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->size, 40u);
  // A call made straight from the test is attributed to "firmware", as no image is making it.
  EXPECT_EQ(record->owner, "firmware");
  EXPECT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  EXPECT_TRUE(firmware().memory().LivePool().empty());
  EXPECT_EQ(bs()->FreePool(block), EFI_INVALID_PARAMETER);
  ExpectGuestError("FreePool");

  // Counting starts here and not with the 40-byte block above. Only the second request fails, and
  // the third shows that the fault does not persist.
  firmware().faults().pool_allocation.FailNth(2);
  void *first = nullptr, *second = nullptr, *third = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &first), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &second), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &third), EFI_SUCCESS);
  bs()->FreePool(first);
  bs()->FreePool(third);
}

TEST_F(FirmwareTest, PagesHonourTheMaximumAddressAndFreesAreChecked) {
  // The limit names the last byte allowed, not the first one beyond. Four pages are 0x4000 bytes,
  // so the highest possible start is 0xFFFFC000.
  EFI_PHYSICAL_ADDRESS below = 0xFFFFFFFF;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 4, &below), EFI_SUCCESS);
  EXPECT_LT(below + 4 * EFI_PAGE_SIZE - 1, 0x100000000ull);
  EXPECT_EQ(below % EFI_PAGE_SIZE, 0u);
  std::memset(reinterpret_cast<void *>(below), 0x5A, 4 * EFI_PAGE_SIZE);  // real host memory

  EFI_PHYSICAL_ADDRESS next = 0xFFFFFFFF;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &next), EFI_SUCCESS);
  // The second range may lie on either side of the first, because the test does not fix the
  // direction in which addresses are handed out.
  EXPECT_TRUE(next + 2 * EFI_PAGE_SIZE <= below || next >= below + 4 * EFI_PAGE_SIZE) << "ranges do not overlap";
  // An address inside the range finds its record, not just the start.
  EXPECT_EQ(firmware().memory().FindPages(below + 5)->type, EfiACPIMemoryNVS);

  // A range must be freed with the page count it was allocated with. This attempt on two of four
  // pages must change nothing, which the full free below confirms.
  EXPECT_EQ(bs()->FreePages(below, 2), EFI_NOT_FOUND);
  ExpectGuestError("FreePages");
  EXPECT_EQ(bs()->FreePages(below, 4), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(below, 4), EFI_NOT_FOUND);
  ExpectGuestError("FreePages");
  EXPECT_EQ(bs()->FreePages(next, 2), EFI_SUCCESS);
  EXPECT_TRUE(firmware().memory().LivePages().empty());
}

TEST_F(FirmwareTest, ConfigurationTableAddReplaceRemove) {
  EFI_SYSTEM_TABLE *st = firmware().system_table();
  int first, second;
  // A null table means removal, so with no such entry the answer is "not found" and no empty entry
  // is made.
  EXPECT_EQ(bs()->InstallConfigurationTable(&kA, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kA, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kB, &second), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &first);
  // An entry for a known GUID is replaced in place: the count stays at 2 and the index at 0.
  ASSERT_EQ(bs()->InstallConfigurationTable(&kA, &second), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &second);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  // Removing the first entry moves the next one up, so the table has no gaps and an index kept
  // from before may now name another entry.
  EXPECT_TRUE(st->ConfigurationTable[0].VendorGuid == kB);
}

TEST_F(FirmwareTest, StallAdvancesTheVirtualClockOnly) {
  uint64_t before = world().clock().NowNs();
  bs()->Stall(400);
  // Stall takes microseconds and the clock counts nanoseconds: 400 * 1000 = 400,000.
  EXPECT_EQ(world().clock().NowNs() - before, 400'000u);
  ASSERT_FALSE(world().trace().spans().empty());
  EXPECT_EQ(world().trace().spans().back().category, "stall");
}

// LocateProtocol answers with the first handle of the database that carries the protocol, not the
// first install of it; what is uninstalled is no longer found.
TEST_F(FirmwareTest, LocateProtocolFindsTheFirstCarrierInHandleOrder) {
  int later_interface;
  EFI_HANDLE older = nullptr, newer = nullptr;
  // The older handle is created with the other protocol, so it already has its place in the
  // database before either handle carries A.
  ASSERT_EQ(bs()->InstallProtocolInterface(&older, &kB, EFI_NATIVE_INTERFACE, &b_interface), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallProtocolInterface(&newer, &kA, EFI_NATIVE_INTERFACE, &a_interface), EFI_SUCCESS);
  EXPECT_EQ(firmware().LocateProtocol(kA), &a_interface);
  // The newest install, but on the oldest handle. A search by install order would still answer
  // with a_interface.
  ASSERT_EQ(bs()->InstallProtocolInterface(&older, &kA, EFI_NATIVE_INTERFACE, &later_interface), EFI_SUCCESS);
  EXPECT_EQ(firmware().LocateProtocol(kA), &later_interface) << "the older handle comes first";
  ASSERT_EQ(bs()->UninstallProtocolInterface(older, &kA, &later_interface), EFI_SUCCESS);
  EXPECT_EQ(firmware().LocateProtocol(kA), &a_interface);
  // The last protocol leaves this handle, so the handle goes with it, while the older one lives on
  // through B.
  ASSERT_EQ(bs()->UninstallProtocolInterface(newer, &kA, &a_interface), EFI_SUCCESS);
  VOID *interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&kA, nullptr, &interface), EFI_NOT_FOUND);
  EXPECT_EQ(firmware().LocateProtocol(kB), &b_interface) << "the other protocol of the older handle stays";
  EXPECT_FALSE(firmware().HandleExists(newer));
  EFI_HANDLE another = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&another, &kA, EFI_NATIVE_INTERFACE, &a_interface), EFI_SUCCESS);
  EXPECT_EQ(firmware().LocateProtocol(kA), &a_interface) << "a new handle carries it again";
}

// A PCI I/O handle is found by its function's address alone: an address outside the fields
// (device 40 reads as bus 1 device 8 when packed) has none.
TEST_F(FirmwareTest, PciIoHandlesAreFoundByTheirWholeAddress) {
  auto &pci_io = world().AddComponent<sim::PciIoProtocols>(world());
  EFI_HANDLE handle = pci_io.Expose(sim::PciAddress{1, 8, 0});
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(pci_io.Expose(sim::PciAddress{1, 8, 0}), handle) << "one handle per function";
  EXPECT_EQ(pci_io.HandleOf(sim::PciAddress{1, 8, 0}), handle);
  // Packed as bus << 8 | device << 3 | function, this gives 40 * 8 = 320, and bus 1 device 8 gives
  // 256 + 64 = 320. A lookup by the packed number alone would return the wrong handle.
  EXPECT_EQ(pci_io.HandleOf(sim::PciAddress{0, 40, 0}), nullptr);
  EXPECT_EQ(pci_io.InterfaceOf(sim::PciAddress{0, 40, 0}), nullptr);
  EXPECT_EQ(pci_io.HandleOf(sim::PciAddress{1, 8, 1}), nullptr);
  EXPECT_EQ(firmware().FindProtocol(handle, gEfiPciIoProtocolGuid), pci_io.InterfaceOf(sim::PciAddress{1, 8, 0}));
}

TEST_F(FirmwareTest, AbsentPciFunctionsReadAllOnesAndUnmappedAccessesAreFaults) {
  // Each device takes 1 << 15 bytes of the configuration window, so this is device 5 on bus 0 at
  // offset 0. An empty slot is normal when probing a bus, so it is no guest error.
  EXPECT_EQ(world().bus().Read(0xE0000000 + (5 << 15), 4), 0xFFFFFFFFu);
  EXPECT_TRUE(world().guest_errors().empty());
  // The value is all ones here as well, cut to the 2 bytes asked for. The recorded guest error is
  // what tells this access from the one above.
  EXPECT_EQ(world().bus().Read(0x1000, 2), 0xFFFFu);
  ExpectGuestError("bus");
}

}  // namespace

namespace {

TEST_F(FirmwareTest, ANullInterfaceIsFoundAndIsNull) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kA, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // Set to a real address first, so the null checked below must have been written by the call.
  VOID *interface = &a_interface;
  EXPECT_EQ(bs()->LocateProtocol(&kA, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);
  interface = &a_interface;
  EXPECT_EQ(bs()->HandleProtocol(handle, &kA, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);
  // Since a null interface is legal, the status and not the pointer tells an absent protocol from
  // one that is present.
  EXPECT_EQ(bs()->LocateProtocol(&kB, nullptr, &interface), EFI_NOT_FOUND) << "an absent protocol is still absent";

  // One instance of a GUID per handle, whatever either interface is.
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kA, EFI_NATIVE_INTERFACE, &a_interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kA, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kB, EFI_NATIVE_INTERFACE, &b_interface), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kB, EFI_NATIVE_INTERFACE, &b_interface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kB, EFI_NATIVE_INTERFACE, nullptr), EFI_INVALID_PARAMETER);
  // The refused installs added nothing: the handle carries A and B once each.
  EXPECT_EQ(firmware().ProtocolsOn(handle).size(), 2u);
}

// What the firmware keeps that points into a range, each kind on its own.
TEST_F(FirmwareTest, EveryReferenceIntoARangeIsFound) {
  // Stands in for a loaded image. Static, so its address is the same for all the cases and the
  // lambda can use it without capturing it.
  static uint8_t image[64];
  // The end is exclusive, so an address just past the last byte does not count as a reference.
  auto inside = [](uint64_t a) { return a >= uint64_t(uintptr_t(image)) && a < uint64_t(uintptr_t(image + 64)); };
  // The baseline: a fresh world has no references into the range, so whatever a case finds later
  // is its own doing.
  EXPECT_TRUE(sim::ReferencesInto(world(), inside).empty());

  const struct {
    const char *name;
    // Leaves exactly one reference in a fresh world. It asks the fixture for the firmware when it
    // runs, so it reaches the world made for its own case.
    std::function<void()> make;
    const char *found;
  } cases[] = {
      {"interface", [&] {
         EFI_HANDLE h = nullptr;
         firmware().InstallProtocol(&h, kA, image + 8);
       }, "points into the image"},
      {"pool block of function pointers installed as an interface", [&] {
         void *table = nullptr;
         ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 32, &table), EFI_SUCCESS);
         // The block is cleared so that leftover bytes cannot look like addresses in the range and
         // add a second finding.
         std::memset(table, 0, 32);
         // Index 2 of 8-byte pointers is offset 16, the number the report must name.
         static_cast<uint8_t **>(table)[2] = image + 16;
         EFI_HANDLE h = nullptr;
         firmware().InstallProtocol(&h, kA, table);
       }, "member at offset 16 points into the image"},
      {"configuration table", [&] { firmware().InstallConfigurationTable(kA, image); }, "configuration table entry"},
      {"pool block installed as a configuration table", [&] {
         void *table = nullptr;
         // The block is exactly one pointer in size and the next line fills it, so no clearing is
         // needed.
         ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &table), EFI_SUCCESS);
         *static_cast<uint8_t **>(table) = image;
         firmware().InstallConfigurationTable(kB, table);
       }, "member at offset 0"},
      {"event", [&] {
         EFI_EVENT e = nullptr;
         // The range is data and not code. The event is never signalled, so the address is kept
         // but not called.
         firmware().CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, reinterpret_cast<EFI_EVENT_NOTIFY>(image), nullptr, &e);
       }, "open event"},
      {"registered pointer", [&] {
         auto &registration = world().AddComponent<sim::PointerRegistrationProtocol>(world());
         registration.Install();
         registration.interface()->Register(image + 40);
       }, "pointer registration protocol holds"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new world the references of the earlier cases would still be there, and the count
    // of one below would not hold.
    world_.reset();
    world_ = std::make_unique<sim::World>();
    c.make();
    std::vector<std::string> found = sim::ReferencesInto(world(), inside);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0].find(c.found), std::string::npos) << found[0];
  }
}

TEST_F(FirmwareTest, ThePointerRegistrationProtocolHoldsEachAddressOnce) {
  auto &registration = world().AddComponent<sim::PointerRegistrationProtocol>(world());
  registration.Install();
  POINTER_REGISTRATION_PROTOCOL *protocol = registration.interface();
  uint64_t first = 0, second = 0;
  EXPECT_EQ(protocol->Register(&first), EFI_SUCCESS);
  EXPECT_EQ(protocol->Register(&second), EFI_SUCCESS);
  EXPECT_EQ(registration.held(), (std::vector<uint64_t>{uint64_t(uintptr_t(&first)), uint64_t(uintptr_t(&second))}));
  // Registering the same address again is a guest error and adds no second entry. The single
  // deregistration that follows proves it, as it leaves only the other address.
  protocol->Register(&first);
  ExpectGuestError("pointer registration");
  EXPECT_EQ(protocol->Deregister(&first), EFI_SUCCESS);
  EXPECT_EQ(registration.held(), std::vector<uint64_t>{uint64_t(uintptr_t(&second))});
  // The address is no longer held, so giving it back a second time is the caller's fault.
  protocol->Deregister(&first);
  ExpectGuestError("pointer registration");
  // A registration the protocol refuses is not held.
  registration.set_register_status(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(protocol->Register(&first), EFI_OUT_OF_RESOURCES);
  // The one entry is the second address from before, so the refused call added nothing.
  EXPECT_EQ(registration.held().size(), 1u);
}

}  // namespace

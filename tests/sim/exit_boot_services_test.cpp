// ExitBootServices: every boot services slot then records its caller and itself, the protocol
// database is no longer found, and boot services memory handed to a service is a guest error.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"
#include "platform/protocols/lock_box.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "sim/firmware/smm_communication.h"
#include "tests/support/fixture.h"

namespace {

using LocateFn = VOID *(*)(CONST EFI_GUID *);

// Takes the int to raise from the event's context, so that int must outlive the event. EFIAPI has
// to stay, since the firmware calls this through an EFI function pointer.
VOID EFIAPI CountCall(EFI_EVENT, VOID *count) { ++*static_cast<int *>(count); }

class ExitBootServicesTest : public test::BoardTest {
 protected:
  // Returns the errors as "source: message" in the order recorded and empties the list, so each
  // check sees only what happened since the one before.
  std::vector<std::string> TakeGuestErrors() {
    std::vector<std::string> messages;
    for (const auto &e : world().guest_errors()) messages.push_back(e.source + ": " + e.message);
    world().ClearGuestErrors();
    return messages;
  }
  // The address goes in as the highest one allowed and comes back as the start of the page, which
  // lets all callers get memory below 4 GiB.
  uint8_t *Pages(EFI_MEMORY_TYPE type) {
    EFI_PHYSICAL_ADDRESS pages = 0xFFFFFFFF;
    std::string error;
    EXPECT_EQ(firmware().memory().AllocatePages(AllocateMaxAddress, type, 1, &pages, "test", &error), EFI_SUCCESS);
    return reinterpret_cast<uint8_t *>(pages);
  }
};

TEST_F(ExitBootServicesTest, EverySlotIsReplacedAndACallNamesItsCallerAndTheSlot) {
  EFI_BOOT_SERVICES *bs = firmware().boot_services();
  // A copy of the table, taken because ExitBootServices changes the slots in place while the
  // pointer the callers hold stays the same.
  EFI_BOOT_SERVICES before = *bs;
  EFI_EVENT exit_event = nullptr;
  int exit_calls = 0;
  // EVT_SIGNAL_EXIT_BOOT_SERVICES
  ASSERT_EQ(firmware().CreateEvent(0x00000201, TPL_NOTIFY, CountCall, &exit_calls, &exit_event), EFI_SUCCESS);
  firmware().ExitBootServices();
  EXPECT_TRUE(firmware().boot_services_exited());
  EXPECT_EQ(exit_calls, 1) << "EVT_SIGNAL_EXIT_BOOT_SERVICES events are notified";
  // After its header the table is nothing but pointer-sized slots, 44 of them, so it can be walked
  // as an array. The one reserved slot is included and must be filled as well.
  auto *old_slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(&before) + sizeof(EFI_TABLE_HEADER));
  auto *new_slots = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < 44; ++i) {
    EXPECT_NE(new_slots[i], nullptr) << "slot " << i + 1;
    EXPECT_NE(new_slots[i], old_slots[i]) << "slot " << i + 1;
  }

  // A value that is neither null nor a real interface, so that even a null written by the call
  // would be noticed.
  void *interface = reinterpret_cast<void *>(1);
  EXPECT_EQ(bs->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &interface), EFI_UNSUPPORTED);
  EXPECT_EQ(interface, reinterpret_cast<void *>(1)) << "nothing is written";
  // RestoreTPL returns nothing, so the guest error checked below is the only sign that the call
  // was caught.
  bs->RestoreTPL(TPL_APPLICATION);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&handle, &gEfiPcdProtocolGuid, nullptr, nullptr), EFI_UNSUPPORTED);
  // The whole list is compared, so a call recorded twice, out of order or not at all fails. Calls
  // made by the test itself are attributed to "firmware".
  EXPECT_EQ(TakeGuestErrors(), (std::vector<std::string>{
                                   "boot services: firmware called LocateProtocol after ExitBootServices",
                                   "boot services: firmware called RestoreTPL after ExitBootServices",
                                   "boot services: firmware called InstallMultipleProtocolInterfaces after ExitBootServices",
                               }));
  EXPECT_EQ(firmware().LocateProtocol(gEfiPcdProtocolGuid), nullptr) << "the protocol database is gone";
}

TEST_F(ExitBootServicesTest, AnImageCallingABootServiceAfterwardsIsNamed) {
  // Both images are booted before the exit, while the boot services still work. The first runs
  // with default options and the second inside SMM under its own name.
  sim::LoadedImage &dxe = Boot();
  sim::LoadedImage &smm = Boot(sim::LoadOptions{.name = "smm-driver", .in_smm = true});
  firmware().ExitBootServices();
  // The function is found by name and its type is taken on trust, so LocateFn must be kept in step
  // with the image's signature.
  auto lookup = dxe.Function<LocateFn>("LocateProtocolInterface");
  EXPECT_EQ(lookup(&gEfiPcdProtocolGuid), nullptr);
  EXPECT_EQ(TakeGuestErrors(),
            std::vector<std::string>{"boot services: tolvane called LocateProtocol after ExitBootServices"});
  // From SMM it is also a call out of SMRAM, recorded.
  auto *core = world().Find<sim::SmmCore>();
  core->RunInSmm([&] { EXPECT_EQ(smm.Function<LocateFn>("LocateProtocolInterface")(&gEfiPcdProtocolGuid), nullptr); });
  // The earlier call by the first image was made outside SMM and is not a callout, so exactly one
  // is recorded.
  ASSERT_EQ(core->callouts().size(), 1u);
  EXPECT_EQ(core->callouts()[0].callee, "LocateProtocol");
  // The callout is recorded before the replaced slot runs, which fixes the order of the two
  // messages.
  EXPECT_EQ(TakeGuestErrors(), (std::vector<std::string>{
                                   "SMM: smm-driver called LocateProtocol, which lies outside SMRAM",
                                   "boot services: smm-driver called LocateProtocol after ExitBootServices",
                               }));
}

// Boot services memory is the operating system's afterwards; ACPI NVS and reserved memory stay.
TEST_F(ExitBootServicesTest, BootServicesMemoryNamedToAServiceIsAGuestError) {
  auto *handler = world().Find<sim::LockBoxHandler>();
  auto *smm = world().Find<sim::SmmCore>();
  auto *communication = world().Find<sim::SmmCommunication>();
  // One page of each type is taken before the exit, so that the same requests can be tried on
  // memory that goes and memory that stays.
  uint8_t *boot_pages = Pages(EfiBootServicesData);
  uint8_t *nvs = Pages(EfiACPIMemoryNVS);
  uint8_t *reserved = Pages(EfiReservedMemoryType);
  uint8_t(&pool)[16] = PoolBytes<16>({1, 2, 3});
  firmware().ExitBootServices();
  // An address in the middle of the page must be recognised, not just the start of the allocation.
  EXPECT_TRUE(firmware().memory().TakenAway(reinterpret_cast<uint64_t>(boot_pages) + 100, 1));
  EXPECT_TRUE(firmware().memory().TakenAway(reinterpret_cast<uint64_t>(pool), 16));
  EXPECT_FALSE(firmware().memory().TakenAway(reinterpret_cast<uint64_t>(nvs), EFI_PAGE_SIZE));
  EXPECT_FALSE(firmware().memory().TakenAway(reinterpret_cast<uint64_t>(reserved), EFI_PAGE_SIZE));
  // The test has freed nothing. The exit itself drops the record of its pool.
  EXPECT_TRUE(firmware().memory().LivePool("test").empty());

  // SMM code saving from each kind of memory.
  auto save_from = [&](const EFI_GUID &guid, const void *source) {
    // Builds a save request for 8 bytes at the source and passes it to the handler from inside
    // SMM. This bypasses the communication protocol, so the handler's own check of the source is
    // what gets tested.
    LOCK_BOX_SAVE_REQUEST request{};
    request.Header.Request.Operation = LOCK_BOX_OPERATION_SAVE;
    // The handler is given a pointer to the inner request, not to the start of the structure, so
    // the length leaves out the bytes in front of it.
    request.Header.Request.ParameterLength = sizeof request - LOCK_BOX_REQUEST_OFFSET;
    request.Guid = guid;
    request.Buffer = reinterpret_cast<uint64_t>(source);
    request.Length = 8;
    smm->RunInSmm([&] {
      UINTN size = request.Header.Request.ParameterLength;
      smm->smst()->SmiManage(&gLockBoxCommunicationGuid, nullptr, &request.Header.Request, &size);
    });
    // The handler writes its answer into the request, so the status is read from there and not
    // from SmiManage.
    return EFI_STATUS(request.Header.Request.HandlerStatus);
  };
  // Each save uses a new GUID, so the result depends on the memory alone and not on a box saved
  // before.
  EXPECT_EQ(save_from(MakeGuid("00000000-0000-0000-0000-000000000001"), nvs), EFI_SUCCESS);
  EXPECT_EQ(save_from(MakeGuid("00000000-0000-0000-0000-000000000002"), reserved), EFI_SUCCESS);
  EXPECT_TRUE(world().guest_errors().empty()) << world().GuestErrorText();
  EXPECT_EQ(save_from(MakeGuid("00000000-0000-0000-0000-000000000003"), pool), EFI_ACCESS_DENIED);
  EXPECT_EQ(save_from(MakeGuid("00000000-0000-0000-0000-000000000004"), boot_pages + 8), EFI_ACCESS_DENIED);
  std::vector<std::string> errors = TakeGuestErrors();
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string &e : errors) EXPECT_NE(e.find("taken away at ExitBootServices"), std::string::npos) << e;
  // The two refused saves must leave no box behind.
  EXPECT_EQ(handler->boxes().size(), 2u);

  // A communication buffer there never reaches the handler.
  auto *header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(boot_pages);
  header->HeaderGuid = gLockBoxCommunicationGuid;
  header->MessageLength = 16;
  // The header is a 16-byte GUID and an 8-byte length, 24 in all, followed by the 16-byte message.
  UINTN size = 24 + 16;
  // The saves above have already been recorded, so the test compares against this count and not
  // against zero.
  size_t requests = handler->requests().size();
  EXPECT_EQ(communication->Communicate(nullptr, header, &size), EFI_ACCESS_DENIED);
  EXPECT_EQ(handler->requests().size(), requests);
  EXPECT_EQ(TakeGuestErrors().size(), 1u);
}

}  // namespace

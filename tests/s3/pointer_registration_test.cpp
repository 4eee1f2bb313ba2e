// Registration of the driver's pointer variables: protocol present at load, installed later,
// running inside SMM, and the unload in each state.
#include <gtest/gtest.h>

#include "platform/guids.h"
#include "platform/protocols/smm.h"
#include "s3/pointer_registration.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/firmware/smm.h"
#include "tests/support/fixture.h"

namespace {

using RegisterFn = EFI_STATUS (*)(VOID *);

class PointerRegistrationTest : public test::BoardTest {
 protected:
  explicit PointerRegistrationTest(sim::Arrival arrival = sim::Arrival::kAtLoad)
      : BoardTest(sim::BoardOptions{.pointer_registration = arrival}) {}

  sim::PointerRegistrationProtocol &Protocol() { return *world().Find<sim::PointerRegistrationProtocol>(); }
  uint64_t AddressOfPointerRegistration(sim::LoadedImage &image) {
    return reinterpret_cast<uint64_t>(image.Variable<void *>("PointerRegistration"));
  }
  EFI_STATUS InitStatus() {
    for (const sim::ImageStep &step : world().steps())
      if (step.name == "PointerRegistrationInit") return step.status;
    ADD_FAILURE() << "PointerRegistrationInit did not run";
    return EFI_SUCCESS;
  }
};

TEST_F(PointerRegistrationTest, PresentAtLoadRegistersItsOwnPointerFirst) {
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(InitStatus(), EFI_SUCCESS);
  ASSERT_FALSE(Protocol().registered().empty());
  EXPECT_EQ(Protocol().registered().front(), AddressOfPointerRegistration(image));
  EXPECT_EQ(*image.Variable<void *>("PointerRegistrationEvent"), nullptr);

  // Later registrations are passed on, with the protocol's status.
  uint64_t before = Protocol().registered().size();
  UINT64 variable = 0;
  auto reg = image.Function<RegisterFn>("RegisterPointerAddress");
  Protocol().set_register_status(EFI_WRITE_PROTECTED);
  EXPECT_EQ(reg(&variable), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Protocol().registered().size(), before + 1);
  EXPECT_EQ(Protocol().registered().back(), reinterpret_cast<uint64_t>(&variable));

  // A second registration of an address the driver holds is not passed on.
  Protocol().set_register_status(EFI_SUCCESS);
  EXPECT_EQ(reg(&variable), EFI_SUCCESS);
  EXPECT_EQ(reg(&variable), EFI_SUCCESS);
  ASSERT_EQ(Protocol().registered().size(), before + 2);

  // Unload after it was found: every address it holds is withdrawn, the latest first and its own
  // pointer last (the one the protocol refused is not), and there is no event to close.
  std::vector<uint64_t> held = Protocol().held();
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Protocol().deregistered(), std::vector<uint64_t>(held.rbegin(), held.rend()));
  EXPECT_EQ(Protocol().deregistered().back(), AddressOfPointerRegistration(image));
  EXPECT_TRUE(Protocol().held().empty());
  EXPECT_EQ(*image.Variable<EFI_EVENT>("PointerRegistrationEvent"), nullptr);
}

class PointerRegistrationLateTest : public PointerRegistrationTest {
 protected:
  PointerRegistrationLateTest() : PointerRegistrationTest(sim::Arrival::kLater) {}
};

TEST_F(PointerRegistrationLateTest, WaitsForTheProtocolAndRegistersOnlyItsOwnPointer) {
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(InitStatus(), EFI_NOT_FOUND);
  EFI_EVENT event = *image.Variable<EFI_EVENT>("PointerRegistrationEvent");
  ASSERT_NE(event, nullptr);
  const sim::EventRecord *record = firmware().FindEvent(event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->notify_tpl, TPL_CALLBACK);
  EXPECT_EQ(record->notify_count, 1u) << "the notification ran once at once and found nothing";

  UINT64 variable = 0;
  EXPECT_EQ(image.Function<RegisterFn>("RegisterPointerAddress")(&variable), EFI_ABORTED);

  ASSERT_EQ(Protocol().Install(), EFI_SUCCESS);
  EXPECT_EQ(Protocol().registered(), std::vector<uint64_t>{AddressOfPointerRegistration(image)})
      << "registrations refused while waiting are not repeated";
  EXPECT_FALSE(firmware().EventExists(event));
  EXPECT_EQ(*image.Variable<EFI_EVENT>("PointerRegistrationEvent"), nullptr);

  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Protocol().deregistered(), std::vector<uint64_t>{AddressOfPointerRegistration(image)});
}

TEST_F(PointerRegistrationLateTest, UnloadWhileWaitingClosesTheEventAndDeregistersNothing) {
  sim::LoadedImage &image = Boot();
  EFI_EVENT event = *image.Variable<EFI_EVENT>("PointerRegistrationEvent");
  ASSERT_TRUE(firmware().EventExists(event));
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_FALSE(firmware().EventExists(event));
  EXPECT_TRUE(Protocol().calls().empty());
  // Installed after the image is gone, the protocol meets no notification into it.
  EXPECT_EQ(Protocol().Install(), EFI_SUCCESS);
  EXPECT_TRUE(Protocol().calls().empty());
}

// The list of addresses handed over is as long as the driver ever needs: past it a new address is
// refused without a call to the protocol, and one already held is still answered as held.
TEST_F(PointerRegistrationTest, AFullListRefusesANewAddressWithoutCallingTheProtocol) {
  sim::LoadedImage &image = Boot();
  auto reg = image.Function<RegisterFn>("RegisterPointerAddress");
  const size_t at_boot = Protocol().registered().size();
  ASSERT_LT(at_boot, POINTER_REGISTRATION_CAPACITY);
  static UINT64 variables[POINTER_REGISTRATION_CAPACITY + 1];
  size_t next = 0;
  while (Protocol().registered().size() < POINTER_REGISTRATION_CAPACITY)
    ASSERT_EQ(reg(&variables[next++]), EFI_SUCCESS);
  const std::vector<uint64_t> registered = Protocol().registered();

  EXPECT_EQ(reg(&variables[next]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Protocol().registered(), registered);
  EXPECT_EQ(reg(&variables[0]), EFI_SUCCESS);
  EXPECT_EQ(reg(&variables[next - 1]), EFI_SUCCESS);
  EXPECT_EQ(Protocol().registered(), registered);

  // The unload withdraws exactly the addresses held.
  EXPECT_EQ(image.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Protocol().deregistered(), std::vector<uint64_t>(registered.rbegin(), registered.rend()));
}

// An SMM base 2 protocol whose InSmm says TRUE for every caller.
EFI_STATUS EFIAPI InSmmTrue(CONST EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *in_smram) {
  *in_smram = TRUE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NoSmst(CONST EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **smst) { return EFI_UNSUPPORTED; }

TEST_F(PointerRegistrationTest, InsideSmmNothingIsLookedUpOrRegistered) {
  static EFI_SMM_BASE2_PROTOCOL smm_base = {InSmmTrue, NoSmst};
  // The board's own SMM answers per image; this test stands in one that says TRUE to everyone.
  world().Find<sim::SmmCore>()->Uninstall();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(firmware().InstallProtocol(&handle, gEfiSmmBase2ProtocolGuid, &smm_base), EFI_SUCCESS);

  sim::LoadedImage &image = Load();
  auto init = image.Function<EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE *)>("PointerRegistrationInit");
  *image.Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
  size_t events = firmware().EventCount();
  EXPECT_EQ(init(image.handle(), firmware().system_table()), EFI_SUCCESS);
  EXPECT_EQ(firmware().LocateProtocolCalls(gPointerRegistrationProtocolGuid), 0u);
  EXPECT_EQ(firmware().EventCount(), events);
  EXPECT_EQ(*image.Variable<void *>("PointerRegistration"), nullptr);
  UINT64 variable = 0;
  EXPECT_EQ(image.Function<RegisterFn>("RegisterPointerAddress")(&variable), EFI_ABORTED);
  EXPECT_TRUE(Protocol().calls().empty());
}

// An SMM base 2 protocol whose InSmm fails without answering.
EFI_STATUS EFIAPI InSmmFails(CONST EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *) { return EFI_UNSUPPORTED; }

// A failed InSmm is no answer that the driver runs in SMM: it registers as outside SMM.
TEST_F(PointerRegistrationTest, AFailingInSmmCountsAsOutsideSmm) {
  static EFI_SMM_BASE2_PROTOCOL smm_base = {InSmmFails, NoSmst};
  world().Find<sim::SmmCore>()->Uninstall();
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(firmware().InstallProtocol(&handle, gEfiSmmBase2ProtocolGuid, &smm_base), EFI_SUCCESS);

  sim::LoadedImage &image = Boot();
  EXPECT_EQ(InitStatus(), EFI_SUCCESS);
  EXPECT_NE(*image.Variable<void *>("PointerRegistration"), nullptr);
  ASSERT_FALSE(Protocol().registered().empty());
  EXPECT_EQ(Protocol().registered().front(), AddressOfPointerRegistration(image));
  UINT64 variable = 0;
  EXPECT_EQ(image.Function<RegisterFn>("RegisterPointerAddress")(&variable), EFI_SUCCESS);
  EXPECT_EQ(Protocol().registered().back(), reinterpret_cast<uint64_t>(&variable));
}

}  // namespace

// A firmware lookup that fails may leave its out-parameter as it found it, or with anything in it:
// the driver goes by the status and never uses what a failed LocateProtocol or HandleProtocol left
// behind, even when that is a real interface.
#include <gtest/gtest.h>

#include "platform/guids.h"
#include "sim/firmware/pcd_database.h"
#include "tests/support/fixture.h"

namespace {

decltype(EFI_BOOT_SERVICES::LocateProtocol) g_locate = nullptr;
decltype(EFI_BOOT_SERVICES::HandleProtocol) g_handle_protocol = nullptr;
const EFI_GUID *g_failing = nullptr;

// The real lookup, whose interface stays behind with a failing status for the one GUID.
EFI_STATUS EFIAPI LocateLeavingItBehind(CONST EFI_GUID *protocol, VOID *registration, VOID **interface) {
  EFI_STATUS status = g_locate(protocol, registration, interface);
  return protocol != nullptr && *protocol == *g_failing ? EFI_NOT_FOUND : status;
}
EFI_STATUS EFIAPI HandleProtocolLeavingItBehind(EFI_HANDLE handle, CONST EFI_GUID *protocol, VOID **interface) {
  EFI_STATUS status = g_handle_protocol(handle, protocol, interface);
  return protocol != nullptr && *protocol == *g_failing ? EFI_UNSUPPORTED : status;
}

class FailedLookupTest : public test::BoardTest {
 protected:
  FailedLookupTest() {
    EFI_BOOT_SERVICES *bs = firmware().boot_services();
    g_locate = bs->LocateProtocol;
    g_handle_protocol = bs->HandleProtocol;
  }
  void Fail(const EFI_GUID &guid) {
    g_failing = &guid;
    firmware().boot_services()->LocateProtocol = LocateLeavingItBehind;
    firmware().boot_services()->HandleProtocol = HandleProtocolLeavingItBehind;
  }
};

TEST_F(FailedLookupTest, APcdLookupThatFailsIsNotCalledThrough) {
  Fail(gEfiPcdProtocolGuid);
  sim::LoadedImage &image = Boot();
  auto *pcd = world().Find<sim::PcdDatabase>();
  EXPECT_TRUE(pcd->calls().empty()) << "no PCD member was called";
  EXPECT_EQ(*image.Variable<void *>("mPcdProtocol"), nullptr);
}

TEST_F(FailedLookupTest, ALoadedImageLookupThatFailsSetsNoUnloadHandler) {
  Fail(gEfiLoadedImageProtocolGuid);
  sim::LoadedImage &image = Boot();
  EXPECT_EQ(image.loaded_image().Unload, nullptr);
  EXPECT_EQ(image.Unload(), EFI_UNSUPPORTED);
}

}  // namespace

// The driver's configuration database accessors: one protocol lookup, kept once found, and a
// defined result when the protocol is not there.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/protocols/pcd.h"
#include "tests/services/service_fixture.h"

namespace {

using services_test::ServiceTest;

// Calls the image's configuration accessors by name and compares their results with the simulated
// database's record of protocol calls and lookups. The accessors share one cached protocol
// pointer, mPcdProtocol: it stays null while lookups fail, and once filled it spares later calls
// the lookup. The tests prepare and inspect values on the database object itself, which adds
// nothing to the call record, so the record holds the driver's calls alone.
constexpr UINTN kToken = 0x30000;
constexpr EFI_GUID kOtherSpace = MakeGuid("0F0F0F0F-1111-4222-8333-444455556666");

class PcdAccessTest : public ServiceTest {
 protected:
  UINT64 Get64(UINTN token) {
    // The accessor is found by its name and called through the type written here, so a change to
    // its signature has to be repeated in this cast.
    return image().Function<UINT64 (*)(CONST EFI_GUID *, UINTN)>("PcdGet64")(&gBootScriptTokenSpaceGuid, token);
  }
  VOID *GetPtr(CONST EFI_GUID *space, UINTN token) {
    return image().Function<VOID *(*)(CONST EFI_GUID *, UINTN)>("PcdGetPtr")(space, token);
  }
  UINTN GetSize(CONST EFI_GUID *space, UINTN token) {
    return image().Function<UINTN (*)(CONST EFI_GUID *, UINTN)>("PcdGetSize")(space, token);
  }
  UINT64 Set64(UINTN token, UINT64 value) {
    return image().Function<UINT64 (*)(CONST EFI_GUID *, UINTN, UINT64)>("PcdSet64")(&gBootScriptTokenSpaceGuid,
                                                                                      token, value);
  }
  // Reads the driver's variable anew each time, so a test can watch it change from null to the
  // protocol.
  EFI_PCD_PROTOCOL *Cached() { return *image().Variable<EFI_PCD_PROTOCOL *>("mPcdProtocol"); }
};

TEST_F(PcdAccessTest, AccessorsReachTheTokenGivenAndLookTheProtocolUpOnce) {
  sim::PcdDatabase &pcd = AddPcd();
  pcd.Set64(gBootScriptTokenSpaceGuid, kToken, 0x1122334455667788);
  pcd.Set64(gBootScriptTokenSpaceGuid, kToken + 1, 0);
  // The same token numbers hold other values in this second space, so an accessor that ignored the
  // space would return the wrong data.
  pcd.SetBytes(kOtherSpace, kToken, {1, 2, 3, 4, 5});
  pcd.SetBytes(kOtherSpace, kToken + 1, {});

  EXPECT_EQ(Get64(kToken), 0x1122334455667788u);
  EXPECT_EQ(Cached(), pcd.protocol());
  EXPECT_EQ(Set64(kToken + 1, 0xCAFE), 0xCAFEu);
  EXPECT_EQ(pcd.Get64(gBootScriptTokenSpaceGuid, kToken + 1), 0xCAFEu);
  EXPECT_EQ(GetSize(&kOtherSpace, kToken), 5u);
  auto *bytes = static_cast<uint8_t *>(GetPtr(&kOtherSpace, kToken));
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03\x04\x05", 5), 0);
  // A value of no bytes still has an address, and its size is 0.
  EXPECT_NE(GetPtr(&kOtherSpace, kToken + 1), nullptr);
  EXPECT_EQ(GetSize(&kOtherSpace, kToken + 1), 0u);

  EXPECT_EQ(pcd.LocateCalls(), 1u);
  // Listed in the order of the calls above; the first two use the boot script space, hence the i <
  // 2 below.
  const char *members[] = {"Get64", "Set64", "GetSize", "GetPtr", "GetPtr", "GetSize"};
  ASSERT_EQ(pcd.calls().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(pcd.calls()[i].member, members[i]) << i;
    EXPECT_EQ(pcd.calls()[i].space == (i < 2 ? gBootScriptTokenSpaceGuid : kOtherSpace), true) << i;
  }
  EXPECT_EQ(pcd.calls()[1].token, kToken + 1);
  EXPECT_EQ(pcd.calls()[1].value, 0xCAFEu);
}

TEST_F(PcdAccessTest, RefusedWriteStillReturnsTheValueGiven) {
  sim::PcdDatabase &pcd = AddPcd();
  pcd.Set64(gBootScriptTokenSpaceGuid, kToken, 7);
  pcd.RefuseWrites(gBootScriptTokenSpaceGuid, kToken);
  EXPECT_EQ(Set64(kToken, 0xABCD), 0xABCDu);
  // The caller cannot see the refusal: 0xABCD came back, yet the database still holds 7.
  EXPECT_EQ(pcd.Get64(gBootScriptTokenSpaceGuid, kToken), 7u);
  ASSERT_EQ(pcd.calls().size(), 1u);
  EXPECT_EQ(pcd.calls()[0].status, EFI_WRITE_PROTECTED);
}

// The driver may be dispatched before the database: each access looks again until it is there.
TEST_F(PcdAccessTest, WithoutTheProtocolAccessorsGiveDefinedResultsAndALateProtocolIsFound) {
  sim::PcdDatabase &pcd = AddPcd(false);
  pcd.Set64(gBootScriptTokenSpaceGuid, kToken, 42);

  EXPECT_EQ(Get64(kToken), 0u);
  EXPECT_EQ(GetPtr(&kOtherSpace, kToken), nullptr);
  EXPECT_EQ(GetSize(&kOtherSpace, kToken), 0u);
  EXPECT_EQ(Set64(kToken, 0x77), 0x77u);
  EXPECT_EQ(Cached(), nullptr);
  // Four accessors, four failed lookups: a failure is not remembered.
  EXPECT_EQ(pcd.LocateCalls(), 4u);
  EXPECT_TRUE(pcd.calls().empty());
  EXPECT_EQ(pcd.Get64(gBootScriptTokenSpaceGuid, kToken), 42u);

  pcd.Install();
  EXPECT_EQ(Get64(kToken), 42u);
  EXPECT_EQ(Get64(kToken), 42u);
  EXPECT_EQ(Cached(), pcd.protocol());
  // One more lookup for the first read after installation; the second read uses the cached
  // pointer.
  EXPECT_EQ(pcd.LocateCalls(), 5u);
}

}  // namespace

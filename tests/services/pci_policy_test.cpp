// Slots 6 and 9: the policy flags for a controller handle and for a PCI function.
#include <gtest/gtest.h>

#include <string>

#include "platform/protocols/pci_io.h"
#include "sim/chipset/pcie_config_space.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/platform_settings.h"
#include "tests/services/service_fixture.h"

namespace {

using services_test::ServiceTest;

// Checks two policy services against simulated PCI functions. The controller service takes a
// handle, reads the header through that handle's PCI I/O protocol and decides by vendor and device
// ID. The function service takes bus, device and function numbers, consults a platform setting and
// reads the class code word from memory-mapped configuration space. They treat the flag
// differently: the first writes it on each success, the second sets it to TRUE or leaves it alone.
// The tests therefore preset the flag before a call, and mark the access trace to see what that
// call read.
constexpr BOOLEAN kUnset = 0x5A;  // neither TRUE nor FALSE: shows whether the flag was written

// The IDs given to the simulated function and the flag value expected after a successful call.
struct ControllerCase {
  uint16_t vendor;
  uint16_t device;
  BOOLEAN policy;
};

class ControllerPolicyTest : public ServiceTest {
 protected:
  // Created on first use and then reused, so that the handles and the recorded calls of a test are
  // all in one component.
  sim::PciIoProtocols &PciIo() {
    if (pci_io_ == nullptr) pci_io_ = &world().AddComponent<sim::PciIoProtocols>(world());
    return *pci_io_;
  }
  EFI_HANDLE AddController(sim::PciAddress address, uint16_t vendor, uint16_t device) {
    // The class code is the same for every controller, so only the IDs can make the answers
    // differ.
    world().AddPciFunction<sim::PciFunction>(address, "function", vendor, device, 0x010600);
    return PciIo().Expose(address);
  }

 private:
  sim::PciIoProtocols *pci_io_ = nullptr;
};

TEST_F(ControllerPolicyTest, FalseOnlyForTheSocSataControllersAndWrittenOnEveryCall) {
  // Besides the two matching devices there are near misses: neighbouring device IDs, the right
  // device under another vendor, and the two IDs swapped.
  const ControllerCase cases[] = {
      {0x8086, 0x0F22, FALSE}, {0x8086, 0x0F23, FALSE}, {0x8086, 0x0F20, TRUE},
      {0x8086, 0x0F21, TRUE},  {0x10EC, 0x0F22, TRUE},  {0x0F22, 0x8086, TRUE},
  };
  uint8_t device = 1;
  for (const ControllerCase &c : cases) {
    // Counting the device number up gives each case its own place on bus 3.
    EFI_HANDLE handle = AddController(sim::PciAddress{3, device++, 0}, c.vendor, c.device);
    // Three starting values are needed: a service that stored only one of the two answers would
    // pass whenever the flag already held the other, and kUnset exposes it.
    for (BOOLEAN before : {TRUE, FALSE, kUnset}) {
      SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.device << " flag before " << int(before));
      size_t mark = world().trace().Mark();
      BOOLEAN policy = before;
      EXPECT_EQ(services().QueryPciControllerPolicy(handle, &policy), EFI_SUCCESS);
      EXPECT_EQ(policy, c.policy);
      for (const sim::Access &a : AccessesSince(mark)) EXPECT_TRUE(a.IsRead());
    }
  }
  // The whole 64-byte header, as sixteen dwords from offset 0.
  ASSERT_FALSE(PciIo().calls().empty());
  const sim::PciIoProtocols::Call &read = PciIo().calls().back();
  EXPECT_FALSE(read.write);
  EXPECT_EQ(read.width, EfiPciIoWidthUint32);
  EXPECT_EQ(read.offset, 0u);
  EXPECT_EQ(read.count, 16u);
}

// Nothing to decide on: the error comes back and the flag is not written.
TEST_F(ControllerPolicyTest, NoHeaderMeansAnErrorAndAnUnwrittenFlag) {
  EFI_HANDLE sata = AddController(sim::PciAddress{0, 19, 0}, 0x8086, 0x0F20);
  EFI_HANDLE other = firmware().NewHandle("no PCI I/O");
  static int marker;
  constexpr EFI_GUID kSomeProtocol = MakeGuid("0C0C0C0C-0000-4000-8000-00000000C0C0");
  ASSERT_EQ(firmware().InstallProtocol(&other, kSomeProtocol, &marker), EFI_SUCCESS);

  BOOLEAN policy = kUnset;
  EXPECT_EQ(services().QueryPciControllerPolicy(nullptr, &policy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(policy, kUnset);
  // No flag to answer in: refused before the controller is looked at.
  size_t calls = PciIo().calls().size();
  EXPECT_EQ(services().QueryPciControllerPolicy(sata, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PciIo().calls().size(), calls);
  EXPECT_EQ(services().QueryPciControllerPolicy(other, &policy), EFI_UNSUPPORTED);
  EXPECT_EQ(policy, kUnset);
  // A handle whose PCI I/O interface is null: HandleProtocol succeeds and hands back nothing to call.
  EFI_HANDLE empty = firmware().NewHandle("null PCI I/O");
  ASSERT_EQ(firmware().InstallProtocol(&empty, gEfiPciIoProtocolGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(services().QueryPciControllerPolicy(empty, &policy), EFI_UNSUPPORTED);
  EXPECT_EQ(policy, kUnset);

  PciIo().FailConfigReads(sim::PciAddress{0, 19, 0}, EFI_DEVICE_ERROR);
  EXPECT_EQ(services().QueryPciControllerPolicy(sata, &policy), EFI_DEVICE_ERROR);
  EXPECT_EQ(policy, kUnset);
}

// The flag before and after the call; where both are equal, the service is expected to leave it
// alone.
struct FunctionCase {
  std::string name;
  UINTN bus, device, function;
  uint8_t setting;
  BOOLEAN before;
  BOOLEAN after;
};

class FunctionPolicyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 25, 0}, "Ethernet", 0x8086, 0x157B, 0x020000);
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 26, 0}, "wireless", 0x8086, 0x08B1, 0x028000);
    // Has a device ID for which the controller service answers FALSE; here its class code is what
    // counts, and the flag stays unwritten.
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 27, 0}, "SATA", 0x8086, 0x0F23, 0x010601);
    // An Ethernet-class function in the SATA controller's place.
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 19, 0}, "Ethernet at 0:19.0", 0x8086, 0x157B,
                                             0x020000);
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{4, 0, 0}, "Ethernet", 0x10EC, 0x8168, 0x020000);
  }
  // Called by each test that needs it rather than in SetUp, because one test needs the service to
  // run first without any settings.
  sim::PlatformSettings &AddSettings() {
    auto &settings = world().AddComponent<sim::PlatformSettings>(world());
    EXPECT_EQ(settings.Install(), EFI_SUCCESS);
    return settings;
  }
  EFI_STATUS Query(UINTN bus, UINTN device, UINTN function, BOOLEAN *policy) {
    // The first, fifth and sixth arguments carry values the service must ignore.
    return services().QueryPciFunctionPolicy(~UINTN(0), bus, device, function, 0x1234, ~UINTN(0), policy);
  }
};

TEST_F(FunctionPolicyTest, SetOnlyForEthernetOutsideTheSataControllerWhenTheSettingIsZero) {
  sim::PlatformSettings &settings = AddSettings();
  // The flag becomes TRUE only if the setting is 0, the class is Ethernet and the address is not
  // 0:19.0. No row expects a stored FALSE, and the kUnset rows would reveal one.
  const FunctionCase cases[] = {
      {"Ethernet 0:25.0, setting 0", 0, 25, 0, 0, FALSE, TRUE},
      {"Ethernet 0:25.0, setting 0, already set", 0, 25, 0, 0, TRUE, TRUE},
      {"Ethernet 0:25.0, setting 1, unset", 0, 25, 0, 1, FALSE, FALSE},
      {"Ethernet 0:25.0, setting 1, set", 0, 25, 0, 1, TRUE, TRUE},
      {"Ethernet 0:25.0, setting 0xFF", 0, 25, 0, 0xFF, kUnset, kUnset},
      {"Ethernet 4:0.0, setting 0", 4, 0, 0, 0, FALSE, TRUE},
      {"other network 0x0280", 0, 26, 0, 0, FALSE, FALSE},
      {"SATA class", 0, 27, 0, 0, kUnset, kUnset},
      {"Ethernet class at 0:19.0", 0, 19, 0, 0, FALSE, FALSE},
      {"Ethernet class at 0:19.0, set", 0, 19, 0, 0, TRUE, TRUE},
      {"absent function reads all ones", 0, 30, 0, 0, FALSE, FALSE},
      // 0x100 addresses 0:19.0 but is not bus 0: the full-width compare lets the flag be set.
      {"bus 0x100 reaching 0:19.0", 0x100, 19, 0, 0, FALSE, TRUE},
  };
  for (const FunctionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Changed between calls on the same image, so the service has to consult the setting each
    // time.
    settings.SetByte(sim::PlatformSettings::kEthernetPolicy, c.setting);
    size_t mark = world().trace().Mark();
    BOOLEAN policy = c.before;
    EXPECT_EQ(Query(c.bus, c.device, c.function, &policy), EFI_SUCCESS);
    EXPECT_EQ(policy, c.after);
    // One read of the class code word, nothing written.
    std::vector<sim::Access> a = AccessesSince(mark);
    // The read is expected in every row, even where the setting or the address alone already rules
    // the flag out.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a[0].IsRead());
    EXPECT_EQ(a[0].width, 2);
    // For 0:25.0 this is 0xE0000000 + (25 << 15) + 0x0A = 0xE00C800A. Bus 0x100 keeps only its low
    // 8 bits, which are 0, so 0x100:19.0 gives 0xE009800A, the same register as 0:19.0.
    EXPECT_EQ(a[0].address, 0xE0000000 + ((c.bus & 0xFF) << 20) + (c.device << 15) + (c.function << 12) + 0x0A);
  }
}

// Multi-function devices whose function 0 is of another class than functions 1 to 7: each function
// answers with its own class code, not with that of a neighbour of the same device.
TEST_F(FunctionPolicyTest, EachFunctionOfADeviceAnswersWithItsOwnClassCode) {
  sim::PlatformSettings &settings = AddSettings();
  settings.SetByte(sim::PlatformSettings::kEthernetPolicy, 0);
  constexpr uint32_t kEthernet = 0x020000, kUsb = 0x0C0320;
  // 0:28 has a USB controller at function 0 and Ethernet at functions 1 to 7; 0:29 the reverse.
  for (uint8_t function = 0; function < 8; ++function) {
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 28, function}, "0:28", 0x8086, 0x157B,
                                             function == 0 ? kUsb : kEthernet);
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{0, 29, function}, "0:29", 0x8086, 0x157B,
                                             function == 0 ? kEthernet : kUsb);
  }
  for (UINTN device : {28u, 29u}) {
    for (UINTN function = 0; function < 8; ++function) {
      SCOPED_TRACE(testing::Message() << "0:" << device << "." << function);
      const bool ethernet = (device == 28) != (function == 0);
      size_t mark = world().trace().Mark();
      BOOLEAN policy = FALSE;
      EXPECT_EQ(Query(0, device, function, &policy), EFI_SUCCESS);
      EXPECT_EQ(policy, ethernet ? TRUE : FALSE);
      std::vector<sim::Access> a = AccessesSince(mark);
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].address, 0xE0000000 + (device << 15) + (function << 12) + 0x0A);
    }
  }
}

TEST_F(FunctionPolicyTest, WithoutUsableSettingsItIsAProtocolErrorAndNothingIsRead) {
  size_t mark = world().trace().Mark();
  BOOLEAN policy = FALSE;
  EXPECT_EQ(Query(0, 25, 0, &policy), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(policy, FALSE);

  // A settings protocol without its block.
  sim::PlatformSettings &settings = AddSettings();
  // The protocol is still found, but the block it points to is not there; the service must report
  // the same error instead of following the null pointer.
  settings.interface()->Settings = nullptr;
  EXPECT_EQ(Query(0, 25, 0, &policy), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(policy, FALSE);
  EXPECT_TRUE(AccessesSince(mark).empty());
}

// No flag to set: refused before anything is looked up or read, even where the flag would be set.
TEST_F(FunctionPolicyTest, WithoutAFlagItIsRefusedAndNothingIsRead) {
  sim::PlatformSettings &settings = AddSettings();
  // With setting 0 and the Ethernet function at 0:25.0 a valid flag would be set to TRUE, so the
  // null pointer is the only reason for the refusal.
  settings.SetByte(sim::PlatformSettings::kEthernetPolicy, 0);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Query(0, 25, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(AccessesSince(mark).empty());
}

}  // namespace

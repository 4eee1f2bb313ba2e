// The simulator's pieces behind the chipset services: the configuration database, PCI I/O on
// controller handles and the SATA controller model, on an empty world.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "sim/chipset/pcie_config_space.h"
#include "sim/chipset/sata_controller.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/pcd_database.h"
#include "tests/support/fixture.h"

namespace {

// Drives three simulator models from two sides, through the protocol or bus accesses that firmware
// would use and through the models' own methods, and checks that both agree. Each fixture sets up
// its component in its constructor, so each test starts with a fresh world. Misuse of the database
// or PCI I/O protocol lands in the world's list of guest errors. Tests drain that list as they go,
// which ties an error to the calls made since the previous check.
constexpr EFI_GUID kSpace = MakeGuid("0A0A0A0A-1111-4222-8333-444455556666");

class PcdDatabaseTest : public test::WorldTest {
 protected:
  PcdDatabaseTest() : pcd_(world().AddComponent<sim::PcdDatabase>()) { pcd_.Install(); }
  // Looks the protocol up as a driver would, so it relies on the Install() in the constructor.
  // Tests use pcd_ instead to prepare or inspect values behind the protocol's back.
  EFI_PCD_PROTOCOL &Pcd() { return *static_cast<EFI_PCD_PROTOCOL *>(firmware().LocateProtocol(gEfiPcdProtocolGuid)); }
  // The guest errors recorded since the last call, cleared.
  size_t TakeErrors() {
    size_t n = world().guest_errors().size();
    world().ClearGuestErrors();
    return n;
  }
  sim::PcdDatabase &pcd_;
};

TEST_F(PcdDatabaseTest, TypedMembersReadAndWriteTheirOwnWidth) {
  pcd_.SetNumber(kSpace, 1, sim::PcdType::kUint8, 0xA1);
  pcd_.SetNumber(kSpace, 2, sim::PcdType::kUint16, 0xA1B2);
  pcd_.SetNumber(kSpace, 3, sim::PcdType::kUint32, 0xA1B2C3D4);
  pcd_.SetNumber(kSpace, 4, sim::PcdType::kBool, 1);
  pcd_.Set64(kSpace, 5, 0x0102030405060708);
  EXPECT_EQ(Pcd().Get8(&kSpace, 1), 0xA1);
  EXPECT_EQ(Pcd().Get16(&kSpace, 2), 0xA1B2);
  EXPECT_EQ(Pcd().Get32(&kSpace, 3), 0xA1B2C3D4u);
  EXPECT_EQ(Pcd().GetBool(&kSpace, 4), TRUE);
  EXPECT_EQ(Pcd().Get64(&kSpace, 5), 0x0102030405060708u);
  EXPECT_EQ(Pcd().GetSize(&kSpace, 3), 4u);
  EXPECT_EQ(Pcd().Set16(&kSpace, 2, 0x1234), EFI_SUCCESS);
  // The model's own Get64 reads this 16-bit entry, while the protocol's getters insist on the
  // matching type, as the next test shows.
  EXPECT_EQ(pcd_.Get64(kSpace, 2), 0x1234u);
  EXPECT_EQ(TakeErrors(), 0u);
}

// What the real database would assert on is a guest error here, with a harmless result.
TEST_F(PcdDatabaseTest, UnknownTokensAndWrongTypesAreGuestErrors) {
  // Token 1 holds bytes and token 2 a 64-bit number; token 9 is never created.
  pcd_.SetBytes(kSpace, 1, {1, 2, 3});
  pcd_.Set64(kSpace, 2, 5);
  EXPECT_EQ(Pcd().Get64(&kSpace, 1), 0u);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Pcd().GetPtr(&kSpace, 2), nullptr);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Pcd().Get32(&kSpace, 2), 0u);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Pcd().Get64(&kSpace, 9), 0u);
  EXPECT_EQ(TakeErrors(), 1u);
  // A failed write tells the causes apart by status: an unknown token is not found, a known token
  // of another width is an invalid parameter. A failed read can only give zero or null.
  EXPECT_EQ(Pcd().Set64(&kSpace, 9, 1), EFI_NOT_FOUND);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Pcd().Set32(&kSpace, 2, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors(), 1u);
  // The refused 32-bit write has not touched the 64-bit value.
  EXPECT_EQ(pcd_.Get64(kSpace, 2), 5u);
}

TEST_F(PcdDatabaseTest, PointerValuesGrowUpToTheirMaximumAndKeepTheirAddress) {
  // Two bytes now, with room for four.
  pcd_.SetBytes(kSpace, 1, {1, 2}, 4);
  void *before = Pcd().GetPtr(&kSpace, 1);
  uint8_t data[5] = {9, 8, 7, 6, 5};
  UINTN size = 4;
  EXPECT_EQ(Pcd().SetPtr(&kSpace, 1, &size, data), EFI_SUCCESS);
  EXPECT_EQ(pcd_.Bytes(kSpace, 1), (std::vector<uint8_t>{9, 8, 7, 6}));
  // Growing from two to four bytes happens in place, so a pointer fetched earlier stays usable and
  // shows the new contents.
  EXPECT_EQ(Pcd().GetPtr(&kSpace, 1), before);
  size = 5;
  EXPECT_EQ(Pcd().SetPtr(&kSpace, 1, &size, data), EFI_INVALID_PARAMETER);
  // On a request above the maximum, the size argument comes back as the maximum: 5 goes in, 4
  // comes out.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Pcd().GetSize(&kSpace, 1), 4u);

  pcd_.RefuseWrites(kSpace, 1);
  size = 1;
  EXPECT_EQ(Pcd().SetPtr(&kSpace, 1, &size, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Pcd().GetSize(&kSpace, 1), 4u);
  // A size above the maximum and a refused write are reported by status alone and do not count as
  // guest errors.
  EXPECT_EQ(TakeErrors(), 0u);
}

class PciIoTest : public test::WorldTest {
 protected:
  // The register values have a different byte in each position, so a read from a wrong offset or
  // in a wrong order shows. Both functions exist before ExposeAll() runs, and io_ is fetched after
  // it.
  PciIoTest() {
    auto &f = world().AddPciFunction<sim::PciFunction>(kAddress, "function", 0x8086, 0x0F23, 0x010601, 0x0E);
    f.SetPowerOn(0x40, 4, 0x44332211);
    f.SetPowerOn(0x44, 4, 0x88776655);
    world().AddPciFunction<sim::PciFunction>(sim::PciAddress{1, 0, 0}, "other", 0x10EC, 0x8168, 0x020000);
    pci_io_ = &world().AddComponent<sim::PciIoProtocols>(world());
    pci_io_->ExposeAll();
    io_ = pci_io_->InterfaceOf(kAddress);
  }
  EFI_STATUS Read(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count, void *buffer) {
    // The interface is passed as its own first argument, as protocol members expect.
    return io_->Pci.Read(io_, width, offset, count, buffer);
  }
  size_t TakeErrors() {
    size_t n = world().guest_errors().size();
    world().ClearGuestErrors();
    return n;
  }
  static constexpr sim::PciAddress kAddress{0, 19, 0};
  sim::PciIoProtocols *pci_io_;
  EFI_PCI_IO_PROTOCOL *io_;
};

TEST_F(PciIoTest, EveryFunctionGetsAControllerHandleWithItsOwnInterface) {
  EFI_HANDLE first = pci_io_->HandleOf(kAddress);
  EFI_HANDLE second = pci_io_->HandleOf(sim::PciAddress{1, 0, 0});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(firmware().FindProtocol(first, gEfiPciIoProtocolGuid), io_);
  // No function was added at 0:2.0, so there is no handle. Exposing again afterwards keeps the
  // handles already given out.
  EXPECT_EQ(pci_io_->HandleOf(sim::PciAddress{0, 2, 0}), nullptr);
  pci_io_->ExposeAll();
  EXPECT_EQ(pci_io_->HandleOf(kAddress), first);
}

struct WidthCase {
  EFI_PCI_IO_PROTOCOL_WIDTH width;
  UINT32 offset;
  UINTN count;
  std::vector<uint8_t> bytes;  // what lands in the buffer
  size_t accesses;             // configuration reads on the bus
};

// Plain widths step offset and buffer, FIFO keeps the offset, fill keeps the buffer; 64 bits are
// two dword reads.
TEST_F(PciIoTest, ConfigReadsFollowWidthAndCount) {
  // Values are little-endian: dword 0x44332211 at 0x40 lands as 11 22 33 44. The word at 0x0A
  // holds the upper two bytes of class code 0x010601, hence 06 01. The FIFO case reads 0x42 three
  // times and stores 33 44 each time. The fill case reads 0x40, 0x41 and 0x42 into one byte, so
  // the last value, 0x33, remains.
  const WidthCase cases[] = {
      {EfiPciIoWidthUint8, 0, 4, {0x86, 0x80, 0x23, 0x0F}, 4},
      {EfiPciIoWidthUint16, 0x0A, 1, {0x06, 0x01}, 1},
      {EfiPciIoWidthUint32, 0x40, 2, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 2},
      {EfiPciIoWidthUint64, 0x40, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 2},
      {EfiPciIoWidthFifoUint16, 0x42, 3, {0x33, 0x44, 0x33, 0x44, 0x33, 0x44}, 3},
      {EfiPciIoWidthFillUint8, 0x40, 3, {0x33}, 3},
  };
  for (const WidthCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " offset " << c.offset << " count " << c.count);
    // The buffer is exactly as long as the expected bytes and filled with 0xEE, so bytes that were
    // not written show up in the comparison.
    std::vector<uint8_t> buffer(c.bytes.size(), 0xEE);
    size_t mark = world().trace().Mark();
    EXPECT_EQ(Read(c.width, c.offset, c.count, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, c.bytes);
    EXPECT_EQ(world().trace().Since(mark).size(), c.accesses);
  }
}

TEST_F(PciIoTest, BadRequestsAndInjectedFailuresLeaveTheBufferAlone) {
  uint32_t buffer = 0xEEEEEEEE;
  // The four bad requests are a dword at an unaligned offset, a width outside the valid range, a
  // read that runs past the 4 KiB configuration space (0xFFC + 8 = 0x1004) and a null buffer.
  EXPECT_EQ(Read(EfiPciIoWidthUint32, 0x02, 1, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Read(EfiPciIoWidthMaximum, 0, 1, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Read(EfiPciIoWidthUint32, 0xFFC, 2, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(TakeErrors(), 1u);
  EXPECT_EQ(Read(EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors(), 1u);

  pci_io_->FailConfigReads(kAddress, EFI_DEVICE_ERROR);
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Read(EfiPciIoWidthUint32, 0, 1, &buffer), EFI_DEVICE_ERROR);
  // The buffer has kept its filling through all the failed reads so far, not just the injected
  // one.
  EXPECT_EQ(buffer, 0xEEEEEEEEu);
  // An injected failure returns before it reaches the bus, so the trace gains no access.
  EXPECT_TRUE(world().trace().Since(mark).empty());
  // Injecting EFI_SUCCESS lifts the failure again.
  pci_io_->FailConfigReads(kAddress, EFI_SUCCESS);
  EXPECT_EQ(Read(EfiPciIoWidthUint32, 0, 1, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, 0x0F238086u);
  EXPECT_EQ(TakeErrors(), 0u);
}

class SataControllerTest : public test::WorldTest {
 protected:
  // Drives sit on ports 0 and 2, while ports 0 to 2 are enabled, which leaves port 1 enabled but
  // empty.
  SataControllerTest()
      : sata_(world().AddPciFunction<sim::SataController>(sim::PciAddress{0, 19, 0}, "SATA", 0x8086, 0x0F23,
                                                            sim::kSataSubClassAhci)) {
    sata_.AttachDrive(0);
    sata_.AttachDrive(2);
    sata_.EnablePorts(0x07);
  }
  uint64_t Pcs() { return sim::PcieConfigSpace::AddressOf(sim::PciAddress{0, 19, 0}, sim::kSataPcs); }
  sim::SataController &sata_;
};

TEST_F(SataControllerTest, PresentBitsFollowDrivesOnEnabledPortsAndIgnoreWrites) {
  // The high byte holds the present bits and the low byte the enable bits: drives on 0 and 2 give
  // 0x05, three enabled ports give 0x07.
  EXPECT_EQ(world().bus().Read(Pcs(), 2), 0x0507u);
  world().bus().Write(Pcs(), 2, 0xFF06);  // port 0 off; the present byte is read-only
  EXPECT_EQ(sata_.pcs(), 0x0406);
  // A one-byte write reaches the enable bits alone; the present bit of port 0 returns because its
  // drive is still attached.
  world().bus().Write(Pcs(), 1, 0x07);
  EXPECT_EQ(sata_.pcs(), 0x0507);
  // Only the two bus writes are logged for port 0; enabling the ports in the constructor left no
  // event.
  ASSERT_EQ(sata_.PortEvents(0).size(), 2u);
  EXPECT_FALSE(sata_.PortEvents(0)[0].enabled);
  EXPECT_TRUE(sata_.PortEvents(0)[1].enabled);
  ASSERT_EQ(sata_.PortResets(0).size(), 1u);
  // A reset is a clear followed by a set. Here the two writes follow each other directly, so they
  // lie one access apart.
  EXPECT_EQ(sata_.PortResets(0)[0].set_ns - sata_.PortResets(0)[0].cleared_ns, world().bus().cost().mmio_ns);
  // Ports 1 and 2 were written with the value they already had, which does not count as touching
  // them.
  EXPECT_EQ(sata_.PortsTouched(), 0x01);
}

TEST_F(SataControllerTest, SubClassSelectsTheModeAndResetDisablesEveryPort) {
  // Offset 8 of 0:19.0, device 19 starting at 19 * 0x8000 = 0x98000 above 0xE0000000. The dword
  // reads, from the top, class 01, subclass 06, programming interface 01 and revision 00.
  // Switching to IDE changes the programming interface to 8F along with the subclass.
  EXPECT_EQ(world().bus().Read(0xE0098008, 4), 0x01060100u);
  sata_.SetSubClass(sim::kSataSubClassIde);
  EXPECT_EQ(world().bus().Read(0xE0098008, 4), 0x01018F00u);
  sata_.SetSubClass(sim::kSataSubClassRaid);
  EXPECT_EQ(world().bus().Read(0xE009800A, 1), sim::kSataSubClassRaid);
  world().ResetChipset();
  // The reset clears the enable bits, and the present bits go with them because they show only on
  // enabled ports. The subclass set by the test survives.
  EXPECT_EQ(sata_.pcs(), 0u);
  EXPECT_EQ(sata_.sub_class(), sim::kSataSubClassRaid);
}

}  // namespace

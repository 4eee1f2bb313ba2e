// Slot 1: SATA port reset in AHCI, RAID and IDE modes, asserted on the access trace, the stalls
// and the controller's port history.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/chipset/pcie_config_space.h"
#include "sim/chipset/sata_controller.h"
#include "tests/services/service_fixture.h"

namespace {

using services_test::ServiceTest;

// Resets SATA ports through the service and compares the register traffic, the stalls and the port
// histories with what each mode calls for. Check does this for the table-driven tests: it sets the
// mode and the port map, clears the histories, marks the trace, makes the call and compares. The
// mode comes from the sub-class of 0:19.0; AHCI and RAID act on that controller, while IDE takes
// the function from the map. Four controllers are present, so a reset that lands on the wrong one
// is noticed. Accesses take simulated time, which lets timestamps prove the order.
constexpr uint64_t kScc = 0xE009800A;  // 0:19.0 sub-class
constexpr uint16_t kAllPorts = 0x3F3F;  // six ports enabled, a drive on each
constexpr uint64_t kStallNs = 400'000;

const sim::PciAddress kSata{0, 19, 0};
const sim::PciAddress kSataSecond{0, 19, 1};
const sim::PciAddress kOtherSata{0, 20, 0};
const sim::PciAddress kSataOtherBus{1, 19, 0};

// One map entry is six bytes: bus, device, function, two bytes left at zero here, and the port.
std::vector<uint8_t> Entry(uint8_t bus, uint8_t device, uint8_t function, uint8_t port) {
  return {bus, device, function, 0, 0, port};
}
// Joins the entries without adding an end mark, so a map has to include kEnd itself.
std::vector<uint8_t> Map(std::initializer_list<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> bytes;
  for (const auto &e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
  return bytes;
}
// An entry of six zero bytes ends the map; the search does not look at entries behind it.
const std::vector<uint8_t> kEnd(6, 0);

struct SataCase {
  std::string name;
  uint8_t sub_class;
  UINTN port;
  std::vector<uint8_t> map;
  EFI_STATUS status;
  bool reset;  // the register is read, written, and both stalls are made
  sim::PciAddress target;
  uint16_t mask;
  // The value's size as the database reports it, when it is shorter than `map`: the bytes past it
  // stay in the database's storage but are not part of the value.
  std::optional<size_t> size = std::nullopt;
};

class SataPortResetTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (sim::PciAddress a : {kSata, kSataSecond, kOtherSata, kSataOtherBus}) {
      auto &sata = world().AddPciFunction<sim::SataController>(a, "SATA " + a.ToString(), 0x8086, 0x0F20,
                                                                sim::kSataSubClassIde);
      for (unsigned port = 0; port < 6; ++port) sata.AttachDrive(port);
      sata.EnablePorts(0x3F);
      controllers_.push_back(&sata);
    }
    pcd_ = &AddPcd();
  }

  // The cast is unchecked, so only addresses at which SetUp placed a controller may be passed.
  sim::SataController &At(sim::PciAddress a) { return *static_cast<sim::SataController *>(world().pcie().At(a)); }
  uint64_t Pcs(sim::PciAddress a) { return sim::PcieConfigSpace::AddressOf(a, sim::kSataPcs); }
  // The time one memory-mapped access adds to the clock, needed to tell where a stall must begin.
  uint64_t Cost() { return world().bus().cost().mmio_ns; }

  void Check(const SataCase &c) {
    SCOPED_TRACE(c.name);
    At(kSata).SetSubClass(c.sub_class);
    pcd_->SetBytes(gSataTokenSpaceGuid, 0x20000021, c.map);
    if (c.size) pcd_->SetSize(gSataTokenSpaceGuid, 0x20000021, *c.size);
    for (sim::SataController *sata : controllers_) sata->ClearPortHistory();
    size_t mark = world().trace().Mark();
    size_t spans = world().trace().SpanMark();
    uint64_t start = world().clock().NowNs();

    EXPECT_EQ(services().SataPortReset(c.port), c.status);

    std::vector<sim::Access> a = AccessesSince(mark);
    std::vector<sim::TimeSpan> stalls = StallsSince(spans);
    if (c.port >= 8) {
      EXPECT_TRUE(a.empty());
      EXPECT_TRUE(stalls.empty());
      return;
    }
    ASSERT_GE(a.size(), 1u);
    EXPECT_TRUE(a[0].IsRead());
    EXPECT_EQ(a[0].width, 1);
    EXPECT_EQ(a[0].address, kScc);
    EXPECT_EQ(a[0].value, c.sub_class);
    if (!c.reset) {
      EXPECT_EQ(a.size(), 1u);
      EXPECT_TRUE(stalls.empty());
      for (sim::SataController *sata : controllers_) EXPECT_EQ(sata->PortsTouched(), 0) << sata->name();
      return;
    }

    // Read, write with the bits clear, 400 us, a fresh read, write with the bits set, 400 us.
    uint16_t cleared = uint16_t(kAllPorts & ~c.mask);
    uint16_t reread = uint16_t(cleared & ~(c.mask << 8));  // the port's present bit drops with it
    ASSERT_EQ(a.size(), 5u);
    ASSERT_EQ(stalls.size(), 2u);
    const struct {
      bool read;
      uint64_t value;
    } expected[] = {{true, kAllPorts}, {false, cleared}, {true, reread}, {false, uint16_t(reread | c.mask)}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(a[i + 1].IsRead(), expected[i].read) << i;
      EXPECT_EQ(a[i + 1].width, 2) << i;
      EXPECT_EQ(a[i + 1].address, Pcs(c.target)) << i;
      EXPECT_EQ(a[i + 1].value, expected[i].value) << i;
    }
    EXPECT_EQ(stalls[0].start_ns, a[2].time_ns + Cost());
    EXPECT_EQ(stalls[0].end_ns - stalls[0].start_ns, kStallNs);
    EXPECT_EQ(a[3].time_ns, stalls[0].end_ns);
    EXPECT_EQ(stalls[1].start_ns, a[4].time_ns + Cost());
    EXPECT_EQ(stalls[1].end_ns - stalls[1].start_ns, kStallNs);
    EXPECT_EQ(world().clock().NowNs() - start, 2 * kStallNs + 5 * Cost());

    EXPECT_EQ(At(c.target).pcs(), kAllPorts);
    for (sim::SataController *sata : controllers_) {
      bool is_target = sata == &At(c.target);
      EXPECT_EQ(sata->PortsTouched(), is_target ? c.mask : 0) << sata->name();
    }
    if (c.mask != 0) {
      auto resets = At(c.target).PortResets(unsigned(__builtin_ctz(c.mask)));
      ASSERT_EQ(resets.size(), 1u);
      EXPECT_EQ(resets[0].set_ns - resets[0].cleared_ns, kStallNs + 2 * Cost());
    }
  }

  std::vector<sim::SataController *> controllers_;
  sim::PcdDatabase *pcd_ = nullptr;
};

// Ports 6 and 7 have mask 0: the register is written back as read and both stalls are made.
TEST_F(SataPortResetTest, AhciAndRaidResetTheFixedBitOfTheControllerWhateverTheMap) {
  const uint16_t masks[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0};
  for (uint8_t mode : {sim::kSataSubClassAhci, sim::kSataSubClassRaid}) {
    for (UINTN port = 0; port < 8; ++port) {
      // The map assigns every port to device 20, for which IDE mode would touch nothing; a reset
      // at 0:19.0 therefore proves that the map was not consulted.
      Check({std::string(mode == sim::kSataSubClassAhci ? "AHCI" : "RAID") + " port " + std::to_string(port), mode,
             port, Map({Entry(0, 20, 0, uint8_t(port)), kEnd}), EFI_SUCCESS, true, kSata, masks[port]});
    }
  }
}

// Ports 4 and 5 use bits 0 and 1 again; the function comes from the map, the bit from the port.
TEST_F(SataPortResetTest, IdeResetsTheBitOfTheFunctionTheMapNames) {
  // Port 4 is bit 0 of function 1 and port 5 its bit 1. Port 7 has mask 0 but belongs to device
  // 19, so it still gets the full sequence of reads, writes and stalls.
  const std::vector<uint8_t> map =
      Map({Entry(0, 19, 0, 0), Entry(0, 19, 0, 1), Entry(0, 19, 0, 2), Entry(0, 19, 0, 3), Entry(0, 19, 1, 4),
           Entry(0, 19, 1, 5), Entry(0, 20, 0, 6), Entry(0, 19, 0, 7), kEnd});
  const struct {
    sim::PciAddress target;
    uint16_t mask;
  } expected[8] = {{kSata, 0x01},       {kSata, 0x02},       {kSata, 0x04}, {kSata, 0x08},
                   {kSataSecond, 0x01}, {kSataSecond, 0x02}, {kOtherSata, 0}, {kSata, 0}};
  for (UINTN port = 0; port < 8; ++port) {
    bool elsewhere = port == 6;  // owned by device 20: success, nothing touched
    Check({"IDE port " + std::to_string(port), sim::kSataSubClassIde, port, map, EFI_SUCCESS, !elsewhere,
           expected[port].target, expected[port].mask});
  }
}

TEST_F(SataPortResetTest, IdeMapEdgesAndOtherModes) {
  const SataCase cases[] = {
      {"IDE port 4 on 0:19.0 toggles bit 0", sim::kSataSubClassIde, 4, Map({Entry(0, 19, 0, 4), kEnd}), EFI_SUCCESS,
       true, kSata, 0x01},
      {"IDE port on bus 1 resets bus 1", sim::kSataSubClassIde, 5, Map({Entry(1, 19, 0, 5), kEnd}), EFI_SUCCESS,
       true, kSataOtherBus, 0x02},
      {"IDE first match wins", sim::kSataSubClassIde, 3, Map({Entry(0, 19, 1, 3), Entry(0, 19, 0, 3), kEnd}),
       EFI_SUCCESS, true, kSataSecond, 0x08},
      {"IDE entry with only reserved bytes set is counted", sim::kSataSubClassIde, 2,
       Map({{0, 0, 0, 1, 1, 9}, Entry(0, 19, 0, 2), kEnd}), EFI_SUCCESS, true, kSata, 0x04},
      {"IDE port absent", sim::kSataSubClassIde, 1, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR, false, {}, 0},
      {"IDE first entry all zero", sim::kSataSubClassIde, 0, Map({kEnd, Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR,
       false, {}, 0},
      {"IDE entry past the end is not searched", sim::kSataSubClassIde, 2,
       Map({Entry(0, 19, 0, 0), kEnd, Entry(0, 19, 0, 2), kEnd}), EFI_DEVICE_ERROR, false, {}, 0},
      {"IDE port on device 20", sim::kSataSubClassIde, 0, Map({Entry(0, 20, 0, 0), kEnd}), EFI_SUCCESS, false, {}, 0},
      // A function past 7 would carry into the device field: 0:19.8 is 0:20.0's register.
      {"IDE port on function 8", sim::kSataSubClassIde, 0, Map({Entry(0, 19, 8, 0), kEnd}), EFI_DEVICE_ERROR, false,
       {}, 0},
      {"IDE port on function 0xFF", sim::kSataSubClassIde, 1, Map({Entry(1, 19, 0xFF, 1), kEnd}), EFI_DEVICE_ERROR,
       false, {}, 0},
      // The map ends at the value's end as surely as at an all-zero entry: entries the database
      // keeps past the value's size are never read, and a trailing part of an entry is none.
      {"IDE map without an end entry, port in it", sim::kSataSubClassIde, 1,
       Map({Entry(0, 19, 0, 0), Entry(0, 19, 1, 1)}), EFI_SUCCESS, true, kSataSecond, 0x02},
      {"IDE map without an end entry, port past its size", sim::kSataSubClassIde, 1,
       Map({Entry(0, 19, 0, 0), Entry(0, 19, 0, 1), kEnd}), EFI_DEVICE_ERROR, false, {}, 0, 6},
      {"IDE map whose size cuts an entry", sim::kSataSubClassIde, 1,
       Map({Entry(0, 19, 0, 0), Entry(0, 19, 0, 1), kEnd}), EFI_DEVICE_ERROR, false, {}, 0, 11},
      {"IDE map of size 0", sim::kSataSubClassIde, 0, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR, false, {}, 0,
       0},
      {"IDE map shorter than one entry", sim::kSataSubClassIde, 0, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR,
       false, {}, 0, 5},
      // The device-not-19 exit comes before the function check: a port on 0:20.8 is not ours.
      {"IDE port on device 20 function 8", sim::kSataSubClassIde, 0, Map({Entry(0, 20, 8, 0), kEnd}), EFI_SUCCESS,
       false, {}, 0},
      {"sub-class 0x05", 0x05, 0, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR, false, {}, 0},
      {"sub-class 0x00", 0x00, 0, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR, false, {}, 0},
      {"sub-class 0xFF", 0xFF, 0, Map({Entry(0, 19, 0, 0), kEnd}), EFI_DEVICE_ERROR, false, {}, 0},
      {"AHCI port 8", sim::kSataSubClassAhci, 8, Map({kEnd}), EFI_INVALID_PARAMETER, false, {}, 0},
      {"IDE port 0x100", sim::kSataSubClassIde, 0x100, Map({Entry(0, 19, 0, 0), kEnd}), EFI_INVALID_PARAMETER, false,
       {}, 0},
      {"RAID port ~0", sim::kSataSubClassRaid, ~UINTN(0), Map({kEnd}), EFI_INVALID_PARAMETER, false, {}, 0},
  };
  for (const SataCase &c : cases) Check(c);
}

class SataPortResetWithoutPcdTest : public SataPortResetTest {
 protected:
  // Calls the base SetUp directly and skips the parent's, so no database is added and pcd_ stays
  // null. Check cannot be used in this fixture because it writes the map through pcd_.
  void SetUp() override {
    ServiceTest::SetUp();
    auto &sata = world().AddPciFunction<sim::SataController>(kSata, "SATA", 0x8086, 0x0F20, sim::kSataSubClassIde);
    sata.EnablePorts(0x3F);
    controllers_.push_back(&sata);
  }
};

// No configuration database, so no port map: an error, and only the mode is read.
TEST_F(SataPortResetWithoutPcdTest, IdeWithoutAPortMapIsADeviceError) {
  size_t mark = world().trace().Mark();
  size_t spans = world().trace().SpanMark();
  EXPECT_EQ(services().SataPortReset(0), EFI_DEVICE_ERROR);
  std::vector<sim::Access> a = AccessesSince(mark);
  // The single access is the mode read; IDE mode then needs the map, and the call ends before any
  // port register is read.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].address, kScc);
  EXPECT_TRUE(StallsSince(spans).empty());
  EXPECT_EQ(controllers_[0]->PortsTouched(), 0);
}

}  // namespace

// The chipset services of a booted image on the built-in board, through the protocol table, and
// their section of the boot report.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/protocols/irq_routing.h"
#include "sim/chipset/sata_controller.h"
#include "sim/firmware/pci_io.h"
#include "sim/firmware/pcd_database.h"
#include "sim/firmware/platform_settings.h"
#include "tests/support/fixture.h"

namespace {

// Boots the driver's image on the built-in board, calls its services through the protocol table
// and compares the results with what the simulated devices and configuration database hold. The
// fixture tests call Boot() before Services() and take many expected values from the simulator's
// own models instead of repeating board figures. A derived fixture withholds firmware protocols to
// show how the services behave without them. The last test runs the command-line tool as a
// separate process and searches the report it prints.
class ServicesBoardTest : public test::BoardTest {
 protected:
  explicit ServicesBoardTest(const sim::BoardOptions &options = {}) : BoardTest(options) {}
  // Dereferences the lookup unchecked, so the board must hold a database component. It need not be
  // installed yet: LateProtocolsBoardTest reaches it this way and installs it itself.
  sim::PcdDatabase &Pcd() { return *world().Find<sim::PcdDatabase>(); }
  size_t DriverPool(const sim::LoadedImage &image) { return firmware().memory().LivePool(image.name()).size(); }
};

TEST_F(ServicesBoardTest, SataPortResetTogglesTheBoardsAhciPort) {
  Boot();
  auto &sata = *static_cast<sim::SataController *>(world().pcie().At(sim::PciAddress{0, 19, 0}));
  uint16_t before = sata.pcs();
  uint64_t start = world().clock().NowNs();
  EXPECT_EQ(Services()->SataPortReset(1), EFI_SUCCESS);
  EXPECT_EQ(sata.pcs(), before);
  // Bit n stands for port n, so 0x02 means that port 1 alone changed.
  EXPECT_EQ(sata.PortsTouched(), 0x02);
  ASSERT_EQ(sata.PortResets(1).size(), 1u);
  // Between clearing and setting the enable bit lie one 400 us stall and two bus accesses, the
  // second being the write that sets it.
  EXPECT_EQ(sata.PortResets(1)[0].set_ns - sata.PortResets(1)[0].cleared_ns,
            400'000 + 2 * world().bus().cost().mmio_ns);
  // The whole call costs two stalls and five accesses, so one stall and three accesses fall
  // outside the gap measured above.
  EXPECT_EQ(world().clock().NowNs() - start, 800'000 + 5 * world().bus().cost().mmio_ns);
}

TEST_F(ServicesBoardTest, IrqRoutingCarriesTheBoardsSlotEntriesAndIsFreedWithoutLeftovers) {
  sim::LoadedImage &image = Boot();
  size_t pool = DriverPool(image);
  VOID *t4, *t2, *t1;
  UINT8 c4, c2, c1;
  IRQ_ROUTING_RECORD *record = nullptr;
  ASSERT_EQ(Services()->GetIrqRoutingInformation(&t4, &c4, &t2, &c2, &t1, &c1, &record), EFI_SUCCESS);
  std::vector<uint8_t> slots = Pcd().Bytes(gIrqRoutingTokenSpaceGuid, 0x7000000B);
  // A slot entry takes 16 bytes; this keeps the division below exact.
  ASSERT_EQ(slots.size() % 16, 0u);
  EXPECT_EQ(record->SlotCount, slots.size() / 16);
  EXPECT_GT(record->SlotCount, 2u);
  EXPECT_EQ(std::memcmp(record->SlotEntries, slots.data(), slots.size()), 0);
  // The counts are in elements, not bytes. The three tables hold 4-, 2- and 1-byte entries, so 12
  // bytes behind the first would give a count of 3.
  EXPECT_EQ(c4, Pcd().Bytes(gIrqRoutingTokenSpaceGuid, 0x7000000A).size() / 4);
  EXPECT_EQ(c2, Pcd().Bytes(gIrqRoutingTokenSpaceGuid, 0x7000000D).size() / 2);
  EXPECT_EQ(c1, Pcd().Bytes(gIrqRoutingTokenSpaceGuid, 0x7000000C).size());
  // The two new blocks are the record and its Table. The pointers t4, t2 and t1 add no pool block,
  // so they are not freed.
  EXPECT_EQ(DriverPool(image), pool + 2);
  // Table goes first, because its address is read out of the record.
  firmware().boot_services()->FreePool(record->Table);
  firmware().boot_services()->FreePool(record);
  EXPECT_EQ(DriverPool(image), pool);
}

TEST_F(ServicesBoardTest, PolicyFlagsForTheBoardsFunctions) {
  Boot();
  auto &pci_io = *world().Find<sim::PciIoProtocols>();
  const struct {
    sim::PciAddress address;
    BOOLEAN controller;
    BOOLEAN function;
  } cases[] = {
      {{0, 19, 0}, FALSE, FALSE},  // the SATA controller
      {{1, 0, 0}, TRUE, TRUE},     // the Ethernet controller
      {{2, 0, 0}, TRUE, FALSE},    // wireless: a network controller, not Ethernet
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address.ToString());
    // 0x5A is neither TRUE nor FALSE, so a service that reports success without writing the flag
    // fails the comparison.
    BOOLEAN controller = 0x5A;
    EXPECT_EQ(Services()->QueryPciControllerPolicy(pci_io.HandleOf(c.address), &controller), EFI_SUCCESS);
    EXPECT_EQ(controller, c.controller);
    BOOLEAN function = FALSE;
    EXPECT_EQ(Services()->QueryPciFunctionPolicy(0, c.address.bus, c.address.device, c.address.function, 0, 0,
                                                 &function),
              EFI_SUCCESS);
    EXPECT_EQ(function, c.function);
  }
}

class LateProtocolsBoardTest : public ServicesBoardTest {
 protected:
  // kLater leaves the database in the world but uninstalled until the test calls Install(); kNever
  // keeps the platform settings protocol away throughout.
  LateProtocolsBoardTest()
      : ServicesBoardTest(sim::BoardOptions{.pcd = sim::Arrival::kLater, .platform_settings = sim::Arrival::kNever}) {}
};

// A PCD driver dispatched after this one is found at the next read.
TEST_F(LateProtocolsBoardTest, ServicesWorkWithoutTheProtocolsAndFindALatePcd) {
  Boot();
  VOID *t4, *t2, *t1;
  UINT8 c4, c2, c1;
  IRQ_ROUTING_RECORD *record = nullptr;
  // A missing database is no error: the call succeeds with a null table and no slots, and still
  // hands over a record and a Table to free.
  ASSERT_EQ(Services()->GetIrqRoutingInformation(&t4, &c4, &t2, &c2, &t1, &c1, &record), EFI_SUCCESS);
  EXPECT_EQ(t4, nullptr);
  EXPECT_EQ(record->SlotCount, 0u);
  firmware().boot_services()->FreePool(record->Table);
  firmware().boot_services()->FreePool(record);

  Pcd().Install();
  ASSERT_EQ(Services()->GetIrqRoutingInformation(&t4, &c4, &t2, &c2, &t1, &c1, &record), EFI_SUCCESS);
  EXPECT_NE(t4, nullptr);
  EXPECT_GT(record->SlotCount, 0u);
  firmware().boot_services()->FreePool(record->Table);
  firmware().boot_services()->FreePool(record);

  BOOLEAN policy = FALSE;
  // The database has arrived by now but the platform settings have not. The same query for 1:0.0
  // yields TRUE on the full board; here it fails and the flag stays FALSE.
  EXPECT_EQ(Services()->QueryPciFunctionPolicy(0, 1, 0, 0, 0, 0, &policy), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(policy, FALSE);
}

// Collects stdout and stderr together, so the tool's own error text shows up in a failed
// assertion. If the pipe cannot be opened the result is empty, and the caller's search for the
// heading fails.
std::string RunTool() {
  std::string output;
  FILE *pipe = popen(TOLVANE_TOOL_PATH " boot 2>&1", "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

TEST(ServicesReportTest, BootReportDecodesEachServiceOnTheBuiltInBoard) {
  std::string out = RunTool();
  // The leading newline ties the heading to the start of a line.
  size_t section = out.find("\nChipset services:\n");
  ASSERT_NE(section, std::string::npos) << out;
  std::string text = out.substr(section);
  // Each string may match anywhere from the heading to the end of the output, so their order is
  // not checked. The two writes belong to the reset of port 0: 0x0302 has enable bit 0 clear, and
  // 0x0203 sets it while present bit 0 is still clear. "800." stops at the decimal point and
  // leaves the bus time open.
  for (const char *line : {
           "slot 12 GetFlashRegionTable: EFI_SUCCESS, 2 regions",
           "0xFFFD0000 + 0x30000",
           "block: FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
           "slot 13 BuildFlashRegionList: EFI_SUCCESS, 2 regions",
           "0xFFD30000 + 0x250000",
           "\"$PIR\" version 0x0100, table size 0, router 0:0.0, exclusive IRQs 0x0000, compatible router "
           "0x8086:0x122E, miniport 0x0, checksum 0",
           "7 slot entries:",
           "0:19.0 SATA 0x8086:0x0F23 class 0x0106: controller FALSE, function FALSE",
           "1:0.0 Ethernet 0x8086:0x157B class 0x0200: controller TRUE, function TRUE",
           "slot 1 SataPortReset(0): EFI_SUCCESS in 800.",
           "write16  0xE0098092 = 0x0302",
           "write16  0xE0098092 = 0x0203",
           "Stall 400 us",
           "pool blocks the services left after they were freed: 0",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\n" << text;
  }
}

}  // namespace

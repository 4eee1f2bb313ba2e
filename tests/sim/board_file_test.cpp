// Board files: every field a description can hold survives writing and reading back, and a board
// built from a description is the world the description says.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "platform/guids.h"
#include "sim/boards/board_file.h"
#include "sim/boards/flash_board.h"
#include "sim/chipset/sata_controller.h"
#include "sim/chipset/subsystem_id_function.h"
#include "sim/firmware/platform_settings.h"
#include "sim/firmware/pointer_registration.h"
#include "sim/firmware/lock_box_handler.h"
#include "sim/firmware/smm.h"
#include "tests/support/fixture.h"

namespace {

// A description with every field away from the built-in board's value.
sim::BoardConfig EveryField() {
  // Starting from the default board keeps the description valid as a whole. A value changed here
  // must differ from the default, or a reader that drops it would still appear to pass.
  sim::BoardConfig config = sim::DefaultBoardConfig();
  // The quotes here and the backslash on the next line are characters a quoted string has to
  // escape. Written raw, they would end the string early or start an escape.
  config.name = "every \"field\"";
  config.description = "back\\slash";
  config.image = "min-revision";
  // The ten values are positional, in the order ExpectSame compares them. Most are of the same
  // enum, so a member moved in the struct would change their meaning without a compile error.
  config.protocols = {false, sim::Arrival::kLater, sim::Arrival::kNever, sim::Arrival::kLater, sim::Arrival::kNever,
                    sim::Arrival::kNever, sim::Arrival::kLater, sim::Arrival::kAtLoad, true,
                    sim::SmmRequestsAfterLock::kRefuse};
  config.timing = {1'600'000'000, {120, 900, 7}, false, 0x500, 0xFFFFF0};
  config.acpi_base_register = 0x0500;
  config.flash.spi_base_register = 0xFED02002;
  // Giving the optional part a value makes ExpectSame go into its fields. The part is spelled out
  // in full, so each field has to come through the file by itself.
  config.flash.spi_part = sim::SpiFlashConfig{"Acme", "AC25X", {0xAC, 0x01}, {0xAC, 0x10}, 0x200000, 0xA5};
  // The two densities differ from each other as well, so a writer or reader that swaps them is
  // caught.
  config.flash.descriptor_density0 = 3;
  config.flash.descriptor_density1 = 5;
  config.flash.spi_mode = 0x01;
  config.flash.spi_clock_hz = 33'000'000;
  config.flash.never_completes = true;
  // One part comes from a lookup by name and the other is given field by field. They are compared
  // by index, so their order must survive too.
  config.flash.window_parts = {sim::WindowPart("82802AC"),
                             sim::LpcFlashConfig{"Acme", "AC49", sim::LpcFlashProtocol::kFirmwareHub, 0xAC, 0x49,
                                                 0xFFF00000, 0x100000, 0xFFFF0000, 0, 0}};
  config.version_table = {true, "V", "P", "C"};
  // The registers have different widths, and 0xBEEF needs both bytes of its width of 2. A width
  // that is lost or fixed at 1 would therefore show.
  config.pci.push_back({{3, 4, 5}, "odd", sim::PciKind::kSata, 0x1234, 0x5678, 0, 0, {0x42, 0x81, 0x80}, {{0x40, 1, 0x7F}, {0x44, 2, 0xBEEF}}});
  // The three entries take different paths: a flag that refuses writes, a 16-bit number, and a
  // pointer entry whose value is bytes with a maximum size of 64, larger than the 3 bytes it
  // holds.
  sim::PcdEntryConfig flag;
  flag.space = gSataTokenSpaceGuid;
  flag.token = 7;
  flag.type = sim::PcdType::kBool;
  flag.value = 1;
  flag.refuse_writes = true;
  sim::PcdEntryConfig small;
  small.space = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
  small.token = 8;
  small.type = sim::PcdType::kUint16;
  small.value = 0xBEEF;
  sim::PcdEntryConfig grown;
  grown.space = gIrqRoutingTokenSpaceGuid;
  grown.token = 9;
  grown.type = sim::PcdType::kPointer;
  grown.bytes = {1, 2, 3};
  grown.max_size = 64;
  // The new entries go after those of the default board, so both sets must come back, in this
  // order.
  config.pcd.insert(config.pcd.end(), {flag, small, grown});
  // Offset order, which is not the order of the keys' text ("111" sorts before "23").
  config.platform_settings = {{0, 0xFF}, {23, 7}, {111, 1}, {0x1FF, 0x5A}};
  // One step carries an argument and the other none. They are kept as plain strings, so the space
  // inside the first must survive.
  config.before_lock = {"sata-port-reset 1", "irq-routing"};
  return config;
}

// Field by field: a field the writer leaves out reads back as its default and shows here.
void ExpectSame(const sim::BoardConfig &a, const sim::BoardConfig &b) {
  // EXPECT lets one run report all the fields that differ. ASSERT is kept for the places where
  // going on would read past a vector's end or an empty optional, and it leaves only this
  // function, not the calling test.
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.description, b.description);
  EXPECT_EQ(a.image, b.image);
  const sim::ProtocolArrivals &p = a.protocols, &q = b.protocols;
  EXPECT_EQ(p.dxe_services, q.dxe_services);
  EXPECT_EQ(std::vector<sim::Arrival>({p.pointer_registration, p.pcd, p.platform_settings, p.hii, p.smm, p.smm_communication}),
            std::vector<sim::Arrival>({q.pointer_registration, q.pcd, q.platform_settings, q.hii, q.smm, q.smm_communication}));
  EXPECT_EQ(p.dxe_smm_ready_to_lock, q.dxe_smm_ready_to_lock);
  EXPECT_EQ(p.smm_lock_first, q.smm_lock_first);
  EXPECT_EQ(p.smm_requests_after_lock, q.smm_requests_after_lock);
  EXPECT_EQ(a.timing.tsc_hz, b.timing.tsc_hz);
  EXPECT_EQ(a.timing.cost.mmio_ns, b.timing.cost.mmio_ns);
  EXPECT_EQ(a.timing.cost.io_ns, b.timing.cost.io_ns);
  EXPECT_EQ(a.timing.cost.spin_ns, b.timing.cost.spin_ns);
  EXPECT_EQ(a.timing.pm_timer, b.timing.pm_timer);
  EXPECT_EQ(a.timing.pm_timer_base, b.timing.pm_timer_base);
  EXPECT_EQ(a.timing.pm_timer_count, b.timing.pm_timer_count);
  EXPECT_EQ(a.acpi_base_register, b.acpi_base_register);
  const sim::FlashConfig &f = a.flash, &g = b.flash;
  EXPECT_EQ(f.spi_base_register, g.spi_base_register);
  // If only one side had a part, the block below would dereference an empty optional. When neither
  // has one, there is nothing more to compare.
  ASSERT_EQ(f.spi_part.has_value(), g.spi_part.has_value());
  if (f.spi_part) {
    EXPECT_EQ(f.spi_part->vendor, g.spi_part->vendor);
    EXPECT_EQ(f.spi_part->name, g.spi_part->name);
    EXPECT_EQ(f.spi_part->jedec_id, g.spi_part->jedec_id);
    EXPECT_EQ(f.spi_part->legacy_id, g.spi_part->legacy_id);
    EXPECT_EQ(f.spi_part->size, g.spi_part->size);
    EXPECT_EQ(f.spi_part->stuck_bus, g.spi_part->stuck_bus);
  }
  EXPECT_EQ(f.descriptor_density0, g.descriptor_density0);
  EXPECT_EQ(f.descriptor_density1, g.descriptor_density1);
  EXPECT_EQ(f.spi_mode, g.spi_mode);
  EXPECT_EQ(f.spi_clock_hz, g.spi_clock_hz);
  EXPECT_EQ(f.never_completes, g.never_completes);
  EXPECT_EQ(f.image_file, g.image_file);
  ASSERT_EQ(f.window_parts.size(), g.window_parts.size());
  for (size_t i = 0; i < f.window_parts.size(); ++i) {
    const sim::LpcFlashConfig &x = f.window_parts[i], &y = g.window_parts[i];
    // Both ties must list the same members in the same order. A new member of the struct has to be
    // added to both, or its loss goes unnoticed.
    EXPECT_EQ(std::tie(x.vendor, x.name, x.protocol, x.manufacturer, x.device, x.base, x.size, x.id_address, x.unlock1, x.unlock2),
              std::tie(y.vendor, y.name, y.protocol, y.manufacturer, y.device, y.base, y.size, y.id_address, y.unlock1, y.unlock2));
  }
  EXPECT_EQ(std::tie(a.version_table.present, a.version_table.firmware_version, a.version_table.product,
                     a.version_table.code_base_version),
            std::tie(b.version_table.present, b.version_table.firmware_version, b.version_table.product,
                     b.version_table.code_base_version));
  ASSERT_EQ(a.pci.size(), b.pci.size());
  for (size_t i = 0; i < a.pci.size(); ++i) {
    const sim::PciFunctionConfig &x = a.pci[i], &y = b.pci[i];
    EXPECT_EQ(x.address, y.address);
    EXPECT_EQ(std::tie(x.name, x.kind, x.vendor_id, x.device_id), std::tie(y.name, y.kind, y.vendor_id, y.device_id));
    // A SATA function is compared by its SATA settings and the other kinds by class code and
    // revision. A kind with settings of its own would need its own branch.
    if (x.kind == sim::PciKind::kSata) {
      EXPECT_EQ(std::tie(x.sata.sub_class, x.sata.drives, x.sata.enabled_ports),
                std::tie(y.sata.sub_class, y.sata.drives, y.sata.enabled_ports));
    } else {
      EXPECT_EQ(std::tie(x.class_code, x.revision), std::tie(y.class_code, y.revision));
    }
    ASSERT_EQ(x.registers.size(), y.registers.size());
    for (size_t r = 0; r < x.registers.size(); ++r)
      EXPECT_EQ(std::tie(x.registers[r].offset, x.registers[r].width, x.registers[r].value),
                std::tie(y.registers[r].offset, y.registers[r].width, y.registers[r].value));
  }
  ASSERT_EQ(a.pcd.size(), b.pcd.size());
  for (size_t i = 0; i < a.pcd.size(); ++i) {
    const sim::PcdEntryConfig &x = a.pcd[i], &y = b.pcd[i];
    EXPECT_TRUE(x.space == y.space);
    EXPECT_EQ(std::tie(x.token, x.type, x.value, x.bytes, x.max_size, x.refuse_writes),
              std::tie(y.token, y.type, y.value, y.bytes, y.max_size, y.refuse_writes));
  }
  EXPECT_EQ(a.platform_settings, b.platform_settings);
  EXPECT_EQ(a.before_lock, b.before_lock);
}

TEST(BoardFile, EveryFieldSurvivesWritingAndReadingBack) {
  // The default board is written too, so its own values must also make the round trip. The array
  // behind the braces lives as long as the loop, which keeps the reference valid.
  for (const sim::BoardConfig &config : {sim::DefaultBoardConfig(), EveryField()}) {
    std::string text = sim::WriteBoardFile(config);
    sim::BoardFileResult result = sim::ParseBoardFile(text, "board.toml", "");
    // This has to come before the result's config is dereferenced. The message is built only on
    // failure, so front() is not called on the empty problem list of a good parse.
    ASSERT_TRUE(result.ok()) << result.problems.front().ToString() << "\n" << text;
    ExpectSame(config, *result.config);
    // Writing the parsed board again must give the same text. This also catches a written field
    // that ExpectSame does not compare, and an order that changes between passes.
    EXPECT_EQ(sim::WriteBoardFile(*result.config), text);
  }
}

// Adds nothing to its base. The tests assemble a board themselves because the description has to
// be changed before the world is built from it.
class AssembledBoardTest : public test::WorldTest {};

TEST_F(AssembledBoardTest, WorldIsWhatTheDescriptionSays) {
  sim::BoardConfig config = sim::DefaultBoardConfig();
  config.protocols.pointer_registration = sim::Arrival::kLater;
  config.protocols.platform_settings = sim::Arrival::kNever;
  // The indices rely on the default board's order: entry 1 is the function at 0:19.0 and entry 2
  // the one at 1:0.0. Drives 0x05 are ports 0 and 2, while 0x01 enables port 0 alone.
  config.pci[1].sata = {sim::kSataSubClassIde, 0x05, 0x01};
  config.pci[2].registers = {{0x40, 2, 0x1234}};
  config.platform_settings = {{111, 7}};
  config.timing.cost.mmio_ns = 250;
  config.protocols.smm_requests_after_lock = sim::SmmRequestsAfterLock::kRefuse;
  // Checked apart from assembly, so that a failure further down is about how the board was built
  // and not about an invalid description.
  ASSERT_TRUE(sim::CheckBoardConfig(config).empty());
  sim::AssembledBoard board = sim::AssembleBoard(world(), config);

  // The cast gives null both for an absent function and for one of another kind, so the next
  // assertion covers the two.
  auto *sata = dynamic_cast<sim::SataController *>(world().pcie().At({0, 19, 0}));
  ASSERT_NE(sata, nullptr);
  EXPECT_EQ(sata->sub_class(), sim::kSataSubClassIde);
  // The low byte is the enabled ports, 0x01. The high byte is the drives on enabled ports, 0x05 &
  // 0x01 = 0x01.
  EXPECT_EQ(sata->pcs(), 0x0101);  // port 0 enabled with its drive; port 2's drive behind a disabled port
  EXPECT_NE(dynamic_cast<sim::SubsystemIdFunction *>(world().pcie().At({0, 29, 0})), nullptr);
  // A power-on value: it comes back after a reset.
  sim::PciFunction *ethernet = world().pcie().At({1, 0, 0});
  // The register is overwritten first, so reading 0x1234 afterwards can only come from the reset
  // and not from the value set at assembly.
  ethernet->Set(0x40, 2, 0);
  ethernet->Reset();
  EXPECT_EQ(ethernet->Get(0x40, 2), 0x1234u);
  // An arrival of kNever withholds only the protocol. The component is still in the world and
  // holds the configured byte.
  EXPECT_EQ(world().Find<sim::PlatformSettings>()->Byte(111), 7);
  EXPECT_FALSE(world().Find<sim::PlatformSettings>()->installed());
  EXPECT_EQ(world().bus().cost().mmio_ns, 250u);
  EXPECT_EQ(world().tsc_hz(), config.timing.tsc_hz);
  EXPECT_EQ(world().Find<sim::FlashBoard>()->spi().flash()->config().name, "W25Q64BV");
  EXPECT_EQ(world().Find<sim::LockBoxHandler>()->smm_requests_after_lock(), sim::SmmRequestsAfterLock::kRefuse);

  auto *registration = world().Find<sim::PointerRegistrationProtocol>();
  EXPECT_FALSE(registration->installed());
  // InstallLate returns the names of what it installed. The platform settings protocol is missing
  // from the list because its arrival is kNever, not kLater.
  EXPECT_EQ(board.InstallLate(), std::vector<std::string>{"pointer registration protocol"});
  EXPECT_TRUE(registration->installed());
}

// Ready-to-lock before the driver loads: installed with the board, and SMM locked with it, whichever
// order the board gives the firmware's lock handler; at a later lock the order decides.
TEST_F(AssembledBoardTest, ReadyToLockAtLoadAndTheFirmwaresLockHandler) {
  for (bool first : {false, true}) {
    for (sim::Arrival ready : {sim::Arrival::kAtLoad, sim::Arrival::kNever}) {
      SCOPED_TRACE(std::string(first ? "lock first, " : "lock last, ") + sim::ArrivalName(ready));
      // The old world is destroyed before the new one is made; a plain assignment would have both
      // alive for a moment. Pointers into the old world are dead after this, so each pass looks
      // its components up again.
      world_.reset();
      world_ = std::make_unique<sim::World>();
      sim::BoardConfig config = sim::DefaultBoardConfig();
      config.protocols.dxe_smm_ready_to_lock = ready;
      config.protocols.smm_lock_first = first;
      // The returned board is dropped because no late install follows. The checks below see only
      // what is in place at load.
      sim::AssembleBoard(world(), config);
      auto *smm = world().Find<sim::SmmCore>();
      EXPECT_EQ(smm->dxe_ready_to_lock(), ready == sim::Arrival::kAtLoad);
      EXPECT_EQ(smm->smm_locked(), ready == sim::Arrival::kAtLoad);
      // False in just one of the four passes: lock last with no ready-to-lock. Being first
      // registers the handler at once, and a lock at load registers it in either order.
      EXPECT_EQ(smm->lock_handler_registered(), first || ready == sim::Arrival::kAtLoad);
      EXPECT_EQ(firmware().LocateProtocol(gEfiDxeSmmReadyToLockProtocolGuid) != nullptr, ready == sim::Arrival::kAtLoad);
    }
  }
}

// A problem found in the [platform_settings] table, whether while reading it or after, is placed
// at its key and line.
TEST(BoardFile, PlatformSettingsProblemsArePlacedAtTheirKey) {
  struct Case {
    const char *lines;  // put at the top of the built-in board's table
    const char *key;
    int line;  // counted from the table's own line
    const char *message;
  };
  // The second case shows that a leading zero does not mean octal: 055 is read as 55, and 0x37 is
  // 3 * 16 + 7 = 55, so the two keys collide. The problem is placed at the second of them.
  for (const Case &c : {
           Case{"600 = 1\n", "platform_settings", 0, "offset 600 is past the 512-byte block"},
           Case{"055 = 1\n0x37 = 2\n", "platform_settings.0x37", 2, "offset 55 is given twice, as \"055\" and as \"0x37\""},
       }) {
    SCOPED_TRACE(c.lines);
    std::string text = sim::WriteBoardFile(sim::DefaultBoardConfig());
    size_t at = text.find("[platform_settings]\n");
    ASSERT_NE(at, std::string::npos);
    // 20 is the length of the header line with its newline, so the new lines land directly below
    // the header and their line numbers do not depend on the entries already there.
    text.insert(at + 20, c.lines);
    sim::BoardFileResult result = sim::ParseBoardFile(text, "b.toml", "");
    // Exactly one problem is expected, and the checks below index the first, so this must stop the
    // test when the list is empty.
    ASSERT_EQ(result.problems.size(), 1u);
    EXPECT_EQ(result.problems[0].key, c.key);
    EXPECT_NE(result.problems[0].message.find(c.message), std::string::npos) << result.problems[0].message;
    EXPECT_EQ(result.problems[0].line, 1 + c.line + std::count(text.begin(), text.begin() + at, '\n'));
    // A file with a problem yields no description at all, not a partly filled one.
    EXPECT_FALSE(result.config.has_value());
  }
}

// The handler's answer to SMM requests after lock is one of two words, refused otherwise at its key.
TEST(BoardFile, TheAnswerToSmmRequestsAfterLockIsNamed) {
  std::string text = sim::WriteBoardFile(sim::DefaultBoardConfig());
  const std::string key = "smm_requests_after_lock = \"carry-out\"";
  size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << "the writer names the default";
  // Only the value changes, and the new text has no newline, so the offset found above still gives
  // the right line below.
  text.replace(at, key.size(), "smm_requests_after_lock = \"sometimes\"");
  sim::BoardFileResult result = sim::ParseBoardFile(text, "b.toml", "");
  ASSERT_EQ(result.problems.size(), 1u);
  EXPECT_EQ(result.problems[0].key, "protocols.smm_requests_after_lock");
  EXPECT_NE(result.problems[0].message.find("\"carry-out\" or \"refuse\""), std::string::npos);
  EXPECT_EQ(result.problems[0].line, 1 + std::count(text.begin(), text.begin() + at, '\n'));
}

}  // namespace

// The trace keeps a run of one repeated access (a poll) or of one access walking through memory (a
// scan) as one entry with its count, and hands every access back exactly as it was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/boards/board_config.h"
#include "sim/chipset/trace.h"
#include "sim/chipset/trace_text.h"
#include "sim/world.h"
#include "strings/identity_strings.h"

namespace {

sim::Access Read(uint64_t time_ns, uint64_t address, uint64_t value, uint8_t width = 1, std::string reg = "") {
  return sim::Access{time_ns, sim::AccessKind::kRead, sim::AddressSpace::kMemory, width, address, value, "flash",
                     std::move(reg)};
}

void ExpectSame(const std::vector<sim::Access> &got, const std::vector<sim::Access> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "access " << i);
    EXPECT_EQ(got[i].time_ns, want[i].time_ns);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].space, want[i].space);
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].address, want[i].address);
    EXPECT_EQ(got[i].value, want[i].value);
    EXPECT_EQ(got[i].device, want[i].device);
    EXPECT_EQ(got[i].reg, want[i].reg);
    EXPECT_EQ(got[i].count, 1u);
  }
}

struct RunCase {
  const char *name;
  std::vector<sim::Access> accesses;
  size_t entries;
};

TEST(TraceTest, RunsAreOneEntryAndExpandToEveryAccessAsMade) {
  auto poll = [](size_t n) {
    std::vector<sim::Access> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Read(1000 + 100 * i, 0xFED01004, 0x01, 2, "HSFSTS"));
    return v;
  };
  auto scan = [](size_t n, int64_t stride, uint8_t width) {
    std::vector<sim::Access> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Read(50 * i, 0xFFC42000 + uint64_t(int64_t(i) * stride), 0xFF, width));
    return v;
  };
  std::vector<sim::Access> value_changes = poll(5);
  value_changes[3].value = 0x02;
  std::vector<sim::Access> pause = poll(6);
  for (size_t i = 3; i < 6; ++i) pause[i].time_ns += 400'000;  // a stall between polls
  std::vector<sim::Access> other_register = scan(4, 1, 1);
  other_register[2].reg = "SST 49LF008A ID";
  std::vector<sim::Access> write_then_read = poll(4);
  write_then_read[0].kind = sim::AccessKind::kWrite;
  std::vector<sim::Access> wider = scan(4, 4, 4);
  wider[3].width = 2;

  const RunCase cases[] = {
      {"one access", poll(1), 1},
      {"a poll", poll(1000), 1},
      {"a scan up, byte by byte", scan(5000, 1, 1), 1},
      {"a scan down, word by word", scan(300, -4, 4), 1},
      {"a stride that is not the width", scan(6, 2, 1), 6},
      {"the value changes", value_changes, 3},
      {"the interval changes", pause, 2},
      {"another register name", other_register, 3},
      {"a write before the reads", write_then_read, 2},
      {"another width", wider, 2},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Trace trace;
    for (const sim::Access &a : c.accesses) trace.Record(a);
    EXPECT_EQ(trace.entries().size(), c.entries);
    EXPECT_EQ(trace.access_count(), c.accesses.size());
    ExpectSame(trace.accesses(), c.accesses);
  }
}

TEST(TraceTest, NoRunContinuesAcrossAMarkSoSinceGivesExactlyWhatFollows) {
  sim::Trace trace;
  for (uint64_t i = 0; i < 10; ++i) trace.Record(Read(100 * i, 0x1000, 7));
  size_t mark = trace.Mark();
  std::vector<sim::Access> after;
  for (uint64_t i = 10; i < 13; ++i) after.push_back(Read(100 * i, 0x1000, 7));
  for (const sim::Access &a : after) trace.Record(a);
  ExpectSame(trace.Since(mark), after);
  EXPECT_EQ(trace.entries().size(), 2u);
  EXPECT_EQ(trace.access_count(), 13u);
  EXPECT_EQ(trace.accesses().size(), 13u);
}

size_t Lines(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// The kept-trace text is the same whether the trace holds the accesses one by one or as runs: a
// repeated access is one line with its count, a walk of eight or more one line with its stride,
// a shorter walk a line per access.
TEST(TraceTest, TraceTextIsTheSameForRunsAndForTheirAccesses) {
  for (size_t walk : {7u, 8u, 5000u}) {
    SCOPED_TRACE(testing::Message() << "a walk of " << walk);
    std::vector<sim::Access> accesses;
    for (uint64_t i = 0; i < 4; ++i) accesses.push_back(Read(100 * i, 0xFED01090, 0x0400, 2, "SSFS"));
    accesses.push_back(Read(1000, 0xFED01090, 0x0401, 2, "SSFS"));
    for (uint64_t i = 0; i < walk; ++i) accesses.push_back(Read(2000 + 100 * i, 0xFFC42000 + i, 0xFF));
    sim::Trace trace;
    for (const sim::Access &a : accesses) trace.Record(a);
    ASSERT_LT(trace.entries().size(), accesses.size());
    std::string text = sim::TraceText(trace.entries());
    EXPECT_EQ(text, sim::TraceText(accesses));
    // A mark cuts the walk in the trace, not in the text.
    sim::Trace marked;
    for (size_t i = 0; i < accesses.size(); ++i) {
      if (i == accesses.size() - 3) marked.Mark();
      marked.Record(accesses[i]);
    }
    EXPECT_EQ(sim::TraceText(marked.entries()), text);
    // Header, the poll, the changed value, the walk, the count.
    EXPECT_EQ(Lines(text), walk >= 8 ? 5u : 4u + walk);
    EXPECT_NE(text.find("SSFS  x4 to 300 ns\n"), std::string::npos) << text.substr(0, 400);
    if (walk >= 8) {
      EXPECT_NE(text.find("flash  x" + std::to_string(walk) + " to " + std::to_string(2000 + 100 * (walk - 1)) +
                          " ns, address +1 each\n"),
                std::string::npos)
          << text;
    }
    EXPECT_NE(text.find("# " + std::to_string(accesses.size()) + " accesses\n"), std::string::npos);
  }
}

// A device that answers a status register which goes ready after a number of polls.
class Status : public sim::Device {
 public:
  std::string_view Name() const override { return "status"; }
  uint64_t Read(uint64_t offset, unsigned) override { return offset == 0 && ++polls_ > 50 ? 1 : 0; }
  void Write(uint64_t, unsigned, uint64_t) override {}
  void Reset() override {}
  std::string RegisterName(uint64_t offset, unsigned) const override { return offset == 0 ? "STS" : ""; }

 private:
  int polls_ = 0;
};

TEST(TraceTest, TheBusKeepsAPollAsOneEntryWithTheDeviceAndRegister) {
  sim::World world;
  auto &status = world.AddDevice<Status>();
  world.bus().MapMemory(0xFED40000, 0x10, status);
  for (int i = 0; i < 60; ++i) world.bus().Read(0xFED40000, 4);
  world.bus().Read(0xFED40004, 4);
  const std::vector<sim::Access> &entries = world.trace().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].count, 50u);
  EXPECT_EQ(entries[0].value, 0u);
  EXPECT_EQ(entries[0].stride, 0);
  EXPECT_EQ(entries[0].interval_ns, world.bus().cost().mmio_ns);
  EXPECT_EQ(entries[0].device, "status");
  EXPECT_EQ(entries[0].reg, "STS");
  EXPECT_EQ(entries[1].count, 10u);
  EXPECT_EQ(entries[1].value, 1u);
  EXPECT_EQ(entries[1].time_ns, 50 * world.bus().cost().mmio_ns);
  EXPECT_EQ(entries[2].count, 1u);
  EXPECT_EQ(entries[2].reg, "");
  EXPECT_EQ(world.trace().access_count(), 61u);
}

// Without a version data table the driver reads the erased window byte by byte to its top, once
// for each identity text: millions of accesses, a handful of entries.
TEST(TraceTest, TheScanOfAnErasedFlashWindowIsAFewEntries) {
  sim::World world;
  sim::BoardConfig config = sim::DefaultBoardConfig();
  config.version_table.present = false;
  sim::AssembledBoard board = sim::AssembleBoard(world, config);
  sim::LoadedImage &image = world.loader().Load(sim::LoadOptions{.path = board.image_path});
  EXPECT_EQ(image.Start(), EFI_SUCCESS);
  uint64_t scanned = 0, flash_entries = 0;
  for (const sim::Access &a : world.trace().entries()) {
    if (a.device != "flash" || a.address < TOLVANE_VERSION_TABLE_ADDRESS) continue;
    ++flash_entries;
    scanned += a.count;
  }
  EXPECT_GE(scanned, 3 * (0x100000000ull - TOLVANE_VERSION_TABLE_ADDRESS - 0x100)) << "three texts, each to the top";
  EXPECT_LE(flash_entries, 12u);
  EXPECT_LT(world.trace().entries().size(), 2000u);
}

}  // namespace

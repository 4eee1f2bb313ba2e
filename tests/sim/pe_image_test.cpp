// The PE32+ loader: what it refuses, and what a load of the shipping image looks like in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/protocols/flash_device.h"
#include "sim/loader/pe_image.h"
#include "tests/support/fixture.h"

namespace {

// Checks the PE32+ loader from both ends: what the parser makes of the image's bytes, and what a
// finished load looks like in this process. The file is read whole into a vector, and a view of
// header offsets over such a vector lets tests damage one field or look up a section's address.
// The parser tests work on copies of those bytes, the death test writes a damaged copy to disk for
// a world to load, and the load tests compare section addresses from the file with the live memory
// map. Without a built shipping image the tests skip.
std::vector<uint8_t> ReadImage() {
  std::ifstream in(sim::EfiImagePath(), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field positions of the image under test, found the way the format lays them out.
struct Fields {
  // A reference, not a copy: what the Put functions write lands in the caller's vector, which is
  // then parsed or saved.
  std::vector<uint8_t> &file;
  // The top byte is widened to unsigned before its shift, since a value of 0x80 or more shifted by
  // 24 would not fit a signed int.
  uint32_t U32(size_t at) const { return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | uint32_t(file[at + 3]) << 24; }
  void Put16(size_t at, uint16_t v) { file[at] = uint8_t(v), file[at + 1] = uint8_t(v >> 8); }
  void Put32(size_t at, uint32_t v) { Put16(at, uint16_t(v)), Put16(at + 2, uint16_t(v >> 16)); }
  size_t Pe() const { return U32(0x3C); }
  size_t Coff() const { return Pe() + 4; }
  size_t Optional() const { return Coff() + 20; }
  // In PE32+ the data directories start 112 bytes into the optional header, 8 bytes apiece: the
  // address first, the size 4 bytes on. Index 1 is imports, 5 base relocations, 13 delay-load
  // imports.
  size_t Directory(int index) const { return Optional() + 112 + 8 * index; }
  // The section table starts after the optional header, whose length is read from the COFF header.
  // The walk has no end but a match, so the name must be one the image has.
  size_t Section(const char *name) const {
    size_t table = Optional() + (file[Coff() + 16] | file[Coff() + 17] << 8);
    for (size_t h = table;; h += 40)
      if (std::strncmp(reinterpret_cast<const char *>(&file[h]), name, 8) == 0) return h;
  }
  uint32_t VirtualAddress(const char *name) const { return U32(Section(name) + 12); }
  // The file offset of the first base relocation block.
  size_t FirstRelocationBlock() const {
    // The directory holds a memory address, so its distance from the section's address is added to
    // the section's file offset. With the section at 0x8000, its data at file offset 0x5000 and
    // the directory at 0x8010, the block is at 0x5010.
    size_t reloc = Section(".reloc");
    return U32(reloc + 20) + (U32(Directory(5)) - U32(reloc + 12));
  }
};

class PeImageEfiOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
    image_ = ReadImage();
  }
  std::vector<uint8_t> image_;
};

TEST_F(PeImageEfiOnlyTest, TheShippingImageIsAcceptedWithItsRelocations) {
  sim::PeLayout layout;
  std::string error;
  ASSERT_TRUE(sim::ParsePeImage(image_, &layout, &error)) << error;
  EXPECT_GT(layout.relocations.size(), 10u);
  ASSERT_FALSE(layout.sections.empty());
  EXPECT_EQ(layout.sections[0].name, ".text");
  EXPECT_TRUE(layout.sections[0].executable);
  EXPECT_FALSE(layout.sections[0].writable);
}

TEST_F(PeImageEfiOnlyTest, MalformedImagesAreRefusedEachWithItsReason) {
  struct Case {
    const char *what;
    std::function<void(Fields &)> damage;
    const char *reason;
  };
  // A reason is matched as a substring, so it must be distinctive enough to show which check
  // refused the image. The block size 6 is less than the 8-byte block header, and 0x80000000 is
  // the section flag for writable.
  const Case cases[] = {
      {"bad DOS signature", [](Fields &f) { f.file[1] = 'X'; }, "no DOS signature"},
      {"bad PE signature", [](Fields &f) { f.file[f.Pe() + 2] = 1; }, "no PE signature"},
      {"wrong machine", [](Fields &f) { f.Put16(f.Coff(), 0x014C); }, "machine 0x14C is not x64"},
      {"PE32, not PE32+", [](Fields &f) { f.Put16(f.Optional(), 0x10B); }, "is not PE32+"},
      {"an application", [](Fields &f) { f.Put16(f.Optional() + 68, 10); }, "subsystem 10 is not"},
      {"a section table past the headers", [](Fields &f) { f.Put16(f.Coff() + 2, 200); }, "section table lies beyond"},
      {"a section beyond the file",
       [](Fields &f) { f.Put32(f.Section(".data") + 20, uint32_t(f.file.size())); }, "lies beyond the end of the file"},
      {"overlapping sections",
       [](Fields &f) { f.Put32(f.Section(".rdata") + 12, f.VirtualAddress(".text") + 0x1000); }, "overlaps section .text"},
      {"a writable and executable section",
       [](Fields &f) { f.Put32(f.Section(".text") + 36, f.U32(f.Section(".text") + 36) | 0x80000000u); },
       "section .text is writable and executable"},
      {"a relocation block of a bad size", [](Fields &f) { f.Put32(f.FirstRelocationBlock() + 4, 6); }, "has a bad size"},
      {"a relocation block past its directory",
       [](Fields &f) { f.Put32(f.FirstRelocationBlock() + 4, f.U32(f.Directory(5) + 4) + 8); }, "has a bad size"},
      {"an unknown relocation type",
       [](Fields &f) { f.Put16(f.FirstRelocationBlock() + 8, uint16_t(0x3000 | (f.file[f.FirstRelocationBlock() + 8] & 0xFFF))); },
       "base relocation type 3"},
      {"an import directory", [](Fields &f) { f.Put32(f.Directory(1), 0x6000), f.Put32(f.Directory(1) + 4, 40); },
       "import directory"},
      {"a delay-load import directory", [](Fields &f) { f.Put32(f.Directory(13), 0x6000), f.Put32(f.Directory(13) + 4, 32); },
       "import directory"},
      {"an entry point outside the code", [](Fields &f) { f.Put32(f.Optional() + 16, f.VirtualAddress(".data")); },
       "entry point"},
      {"sections not page-aligned", [](Fields &f) { f.Put32(f.Optional() + 32, 0x200); }, "not a multiple of the 4 KiB"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so that damages do not add up and an earlier one cannot cause the
    // refusal.
    std::vector<uint8_t> bad = image_;
    Fields fields{bad};
    c.damage(fields);
    sim::PeLayout layout;
    std::string error;
    EXPECT_FALSE(sim::ParsePeImage(bad, &layout, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(PeImageEfiOnlyTest, TheLoaderStopsOnARefusedImageBeforeMappingAnything) {
  std::vector<uint8_t> bad = image_;
  Fields fields{bad};
  fields.Put32(fields.Section(".text") + 36, fields.U32(fields.Section(".text") + 36) | 0x80000000u);
  std::string path = testing::TempDir() + "tolvane-wx.efi";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // load opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bad.data()), std::streamsize(bad.size()));
  // The world is built and dies in the death test's child process; this process goes on and
  // removes the file.
  EXPECT_DEATH(
      {
        sim::World world;
        world.loader().Load({.path = path});
      },
      "tolvane-wx.efi is refused as a PE image: section .text is writable and executable");
  std::remove(path.c_str());
}

// The protections of the pages at [address, address + 1) from the process's own map.
std::string Protection(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    // The end address is exclusive, as the map prints it. The fourth permission letter, private or
    // shared, is dropped, so a result reads like "r-x"; an address in no mapping gives an empty
    // string, which matches no expected protection.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && address >= start && address < end)
      return std::string(perms, 3);
  }
  return "";
}

class PeLoadEfiOnlyTest : public test::BoardTest {
 protected:
  void SetUp() override {
    if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  }
};

// Both images are loaded before either is started, so the variable checks at the end can tell a
// load's own state from its neighbour's.
TEST_F(PeLoadEfiOnlyTest, EachLoadIsAFreshRelocatedCopyBelow4GiBWithItsSectionsProtections) {
  sim::LoadedImage &a = Load({.name = "a", .path = sim::EfiImagePath()});
  sim::LoadedImage &b = Load({.name = "b", .path = sim::EfiImagePath()});
  auto base = reinterpret_cast<uintptr_t>(a.loaded_image().ImageBase);
  EXPECT_NE(base, reinterpret_cast<uintptr_t>(b.loaded_image().ImageBase));
  EXPECT_LT(base + a.loaded_image().ImageSize, 0x100000000ULL);

  std::vector<uint8_t> file = ReadImage();
  // The file supplies section addresses relative to the image base; adding the base of load a
  // gives the pages to look up.
  Fields fields{file};
  EXPECT_EQ(Protection(base), "r--");  // the headers
  EXPECT_EQ(Protection(base + fields.VirtualAddress(".text")), "r-x");
  EXPECT_EQ(Protection(base + fields.VirtualAddress(".rdata")), "r--");
  EXPECT_EQ(Protection(base + fields.VirtualAddress(".data")), "rw-");

  // The list of record pointers was relocated to this load's records.
  for (sim::LoadedImage *image : {&a, &b}) {
    // The two loads have different bases, so a list still holding link-time addresses or the other
    // load's would fall outside this range for at least one of them.
    FLASH_DEVICE *records = image->Variable<FLASH_DEVICE>("mFlashDevices");
    FLASH_DEVICE **list = image->Variable<FLASH_DEVICE *>("mFlashDeviceList");
    for (size_t i = 0; i < FLASH_DEVICE_COUNT; ++i) {
      EXPECT_GE(list[i], records);
      EXPECT_LT(list[i], records + FLASH_DEVICE_COUNT);
    }
  }
  // Module variables start at zero in each load.
  EXPECT_EQ(*a.Variable<void *>("mSystemTable"), nullptr);
  // Only a is started. Its entry sets the variable in a, and b's must stay null, which shows that
  // the loads do not share their data.
  EXPECT_EQ(a.Start(), EFI_SUCCESS);
  EXPECT_NE(*a.Variable<void *>("mSystemTable"), nullptr);
  EXPECT_EQ(*b.Variable<void *>("mSystemTable"), nullptr);
}

}  // namespace

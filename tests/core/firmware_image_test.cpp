// The firmware image as a firmware core sees it: a PE32+ EFI boot service driver for x86-64,
// entered at ImageEntryPoint, with no imports, no static constructors and its base relocations.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

// Collects the command's standard output until end of file. A pipe that cannot be opened gives an
// empty string, and the exit status is not passed on, so a caller has to judge the result by its
// text.
std::string RunCommand(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
}

// Takes the first match in the text, so "Magic: 0x20B" gives 0x20B. A missing field gives all
// ones, which cannot pass for an expected 0. The field name goes into the pattern unescaped.
uint64_t HexField(const std::string &text, const std::string &field) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(field + R"(: (0x[0-9A-Fa-f]+))"))) return ~0ULL;
  return std::stoull(m[1].str(), nullptr, 16);
}

class FirmwareImageTest : public ::testing::Test {
 protected:
  // Runs before each test. The skips come first, so a build without the image or the tool is
  // reported as skipped; past them, a missing file or empty output is a failure.
  void SetUp() override {
    if (!TOLVANE_FIRMWARE_IMAGE_BUILT) GTEST_SKIP() << "this build does not make the firmware image";
    if (std::string(TOLVANE_LLVM_READOBJ).empty()) GTEST_SKIP() << "llvm-readobj is not installed";
    std::ifstream image(image_path_, std::ios::binary);
    ASSERT_TRUE(image.good()) << image_path_ << " was not built";
    headers_ = RunCommand(std::string(TOLVANE_LLVM_READOBJ) + " --file-headers --sections --coff-imports --coff-basereloc " +
                   image_path_);
    ASSERT_FALSE(headers_.empty());
  }
  std::string image_path_ = std::string(TOLVANE_IMAGE_DIR) + "/tolvane.efi";
  std::string headers_;
};

TEST_F(FirmwareImageTest, IsAPe32PlusBootServiceDriverForX64) {
  EXPECT_NE(headers_.find("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"), std::string::npos);
  EXPECT_EQ(HexField(headers_, "Magic"), 0x20Bu) << "PE32+";
  EXPECT_NE(headers_.find("Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"), std::string::npos);
}

TEST_F(FirmwareImageTest, EntersAtImageEntryPoint) {
  std::ifstream map_file(std::string(TOLVANE_IMAGE_DIR) + "/tolvane.map");
  ASSERT_TRUE(map_file.good());
  std::stringstream stream;
  stream << map_file.rdbuf();
  const std::string map = stream.str();
  std::smatch base, entry;
  ASSERT_TRUE(std::regex_search(map, base, std::regex(R"(Preferred load address is ([0-9A-Fa-f]+))")));
  ASSERT_TRUE(std::regex_search(map, entry, std::regex(R"(\s+ImageEntryPoint\s+([0-9A-Fa-f]{16})\s)")));
  // The map lists absolute addresses while the header holds an offset from the image base: with a
  // base of 0x180000000, an entry at 0x180001000 must appear as 0x1000.
  uint64_t rva = std::stoull(entry[1].str(), nullptr, 16) - std::stoull(base[1].str(), nullptr, 16);
  EXPECT_EQ(HexField(headers_, "AddressOfEntryPoint"), rva);
}

TEST_F(FirmwareImageTest, HasNoImportsNoRuntimeLibraryAndNoStaticConstructors) {
  EXPECT_EQ(HexField(headers_, "ImportTableRVA"), 0u);
  EXPECT_EQ(HexField(headers_, "ImportTableSize"), 0u);
  EXPECT_EQ(HexField(headers_, "DelayImportDescriptorRVA"), 0u);
  EXPECT_EQ(headers_.find("Import {"), std::string::npos);
  // Initialiser sections of a C++ runtime, and thread-local storage, would need code to run them.
  for (const char *section : {".CRT", ".tls", ".idata", ".pdata", ".xdata"})
    EXPECT_EQ(headers_.find(std::string("Name: ") + section), std::string::npos) << section;
}

// The firmware may load the image away from its preferred address, and then adjusts the absolute
// pointers in it by these records; without them the image could not be moved.
TEST_F(FirmwareImageTest, KeepsItsBaseRelocations) {
  EXPECT_NE(HexField(headers_, "BaseRelocationTableRVA"), 0u);
  EXPECT_NE(HexField(headers_, "BaseRelocationTableSize"), 0u);
  EXPECT_NE(headers_.find("Type: DIR64"), std::string::npos) << "64-bit pointers in data are relocated";
  EXPECT_EQ(headers_.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos);
}

// The host image is the same driver as a shared object: it must stand alone the same way.
TEST(HostImageTest, HasNoStaticConstructorsAndNeedsNoLibrary) {
  if (std::string(TOLVANE_LLVM_READOBJ).empty()) GTEST_SKIP() << "llvm-readobj is not installed";
  if (TOLVANE_COVERAGE_IMAGES)
    GTEST_SKIP() << "the coverage build's host images carry the profile runtime, with the C library and its constructor";
  std::string sections = RunCommand(std::string(TOLVANE_LLVM_READOBJ) + " --sections --needed-libs " +
                                    TOLVANE_IMAGE_DIR + "/tolvane-host.so");
  ASSERT_NE(sections.find("Name: .text"), std::string::npos);
  for (const char *section : {".init_array", ".ctors", ".init", ".tbss", ".tdata"})
    EXPECT_EQ(sections.find(std::string("Name: ") + section + " "), std::string::npos) << section;
  std::smatch needed;
  ASSERT_TRUE(std::regex_search(sections, needed, std::regex(R"(NeededLibraries \[([^\]]*)\])")));
  EXPECT_EQ(needed[1].str().find_first_not_of(" \n"), std::string::npos) << "needs: " << needed[1].str();
}

}  // namespace

// tolvane-sim --image: every command runs on either image, boot names the one it ran, and the
// shipping image's report is the host image's on every shipped board.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/loader/loader.h"
#include "tests/tools/tool_runner.h"

namespace {

namespace fs = std::filesystem;

// The report without its image line, and with the addresses of host memory (the page arena and
// the images below 2 GiB, the heap far above 4 GiB), which differ from one run to the next of
// either image, replaced by a mark. Chipset addresses lie at 0xE0000000 and above and stay.
std::string Comparable(const std::string &report) {
  std::string text = std::regex_replace(report, std::regex("\n  image [^\n]*"), "");
  static const std::regex kHex("0x[0-9A-F]{8,12}\\b");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kHex);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    uint64_t value = std::stoull(it->str(), nullptr, 16);
    bool host = value >= 0x100000000ULL || (value >= 0x40000000 && value < 0x80000000);
    out += text.substr(at, size_t(it->position()) - at) + (host ? "<host memory>" : it->str());
    at = size_t(it->position() + it->length());
  }
  return out + text.substr(at);
}

std::vector<std::string> ShippedBoards() {
  std::vector<std::string> boards = {""};
  for (const std::string &file : sim::BoardFilesIn(TOLVANE_SOURCE_DIR "/boards")) boards.push_back(file);
  return boards;
}

TEST(ToolImageEfiOnly, BootPrintsTheSameReportOnBothImagesOnEveryShippedBoard) {
  if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  for (const std::string &board : ShippedBoards()) {
    SCOPED_TRACE(board.empty() ? "built-in" : board);
    std::vector<std::string> args = {"--colour", "never", "boot"};
    if (!board.empty()) args.insert(args.end(), {"--board", board});
    std::vector<std::string> efi_args = args, host_args = args;
    efi_args.insert(efi_args.begin(), {"--image", "efi"});
    host_args.insert(host_args.begin(), {"--image", "host"});
    tooltest::ToolResult efi = tooltest::RunTool(efi_args);
    tooltest::ToolResult host = tooltest::RunTool(host_args);
    ASSERT_EQ(efi.exit_code, 0) << efi.err;
    ASSERT_EQ(host.exit_code, 0) << host.err;
    bool variant = board.find("lpc-flash") != std::string::npos;
    EXPECT_NE(efi.out.find(variant ? "  image          shipping image variant flash-no-generic ("
                                   : "  image          shipping image tolvane.efi\n"),
              std::string::npos);
    EXPECT_NE(host.out.find(variant ? "  image          host image variant flash-no-generic ("
                                    : "  image          host image tolvane-host.so\n"),
              std::string::npos);
    EXPECT_EQ(Comparable(efi.out), Comparable(host.out));
  }
}

TEST(ToolImageEfiOnly, EveryCommandTakesEitherImage) {
  if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image";
  for (const char *image : {"efi", "host"}) {
    SCOPED_TRACE(image);
    for (const std::vector<std::string> &command :
         std::vector<std::vector<std::string>>{{"call", "sata-port-reset", "0"}, {"s3"}, {"trace", "--filter", "spi"}}) {
      std::vector<std::string> args = {"--image", image};
      args.insert(args.end(), command.begin(), command.end());
      tooltest::ToolResult result = tooltest::RunTool(args);
      EXPECT_EQ(result.exit_code, 0) << command[0] << ": " << result.err;
    }
    // After the command as well as before it.
    tooltest::ToolResult after = tooltest::RunTool({"boot", "--image", image});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    EXPECT_NE(after.out.find(std::string(image) == "efi" ? "shipping image tolvane.efi" : "host image tolvane-host.so"),
              std::string::npos);
  }
  tooltest::ToolResult wrong = tooltest::RunTool({"--image", "pe", "boot"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("--image"), std::string::npos) << wrong.err;
}

}  // namespace

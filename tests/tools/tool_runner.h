// Runs the real tolvane-sim binary and captures what it printed and its exit code.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

// Test helpers that start the built tool through the shell and hand back its exit code with stdout
// and stderr kept apart. RunTool quotes each argument and fills a ToolResult, whose JSON view is
// parsed from stdout on demand. ScratchDir holds the input files whose paths go into the
// arguments, and ScriptTable builds the bytes for such a file.
struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;

  nlohmann::json Json() const {
    nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << "not JSON:\n" << out;
    return document;
  }
};

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
inline std::string Quote(const std::string &word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A directory of its own for each test, removed afterwards.
class ScratchDir {
 public:
  // Needs a running test, since the name comes from it; parameterised names contain slashes.
  // Clearing first drops leftovers of an earlier process with the same pid.
  ScratchDir() {
    std::string name = std::string("tolvane-tool-") + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string &name) const { return (path_ / name).string(); }
  std::string Write(const std::string &name, const std::string &contents) const {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(File(name), std::ios::binary) << contents;
    return File(name);
  }

 private:
  std::filesystem::path path_;
};

inline ToolResult RunTool(const std::vector<std::string> &args) {
  ToolResult result;
  char err_path[] = "/tmp/tolvane-tool-stderr-XXXXXX";
  int fd = mkstemp(err_path);
  close(fd);
  std::string command = Quote(TOLVANE_TOOL_PATH);
  for (const std::string &arg : args) command += " " + Quote(arg);
  command += " 2>" + Quote(err_path) + " </dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  int status = pclose(pipe);
  // A death by signal becomes 128 plus its number, so signal 11 gives 139.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream err(err_path);
  std::stringstream text;
  text << err.rdbuf();
  result.err = text.str();
  std::remove(err_path);
  return result;
}

inline std::string SourcePath(const std::string &relative) { return std::string(TOLVANE_SOURCE_DIR) + "/" + relative; }

// A boot script table: the header, memory writes of 16-bit units, the terminate record.
inline std::string ScriptTable(const std::vector<std::pair<uint64_t, uint16_t>> &writes, int length_delta = 0) {
  std::string bytes;
  auto put = [&](uint64_t value, int size) {
    // Low byte first: 0x00AA in two bytes is AA 00.
    for (int i = 0; i < size; ++i) bytes += char(value >> (8 * i));
  };
  put(0x00AA, 2), put(13, 1), put(0, 2), put(0, 4), put(0, 4);
  for (const auto &[address, value] : writes) {
    put(0x0002, 2), put(21, 1), put(1, 4), put(1, 4), put(address, 8), put(value, 2);
  }
  put(0x00FF, 2), put(3, 1);
  uint32_t total = uint32_t(bytes.size()) + length_delta;
  // The length field sits at offset 5, after opcode (2), record length (1) and version (2);
  // length_delta makes it disagree with the real size.
  std::memcpy(bytes.data() + 5, &total, 4);
  return bytes;
}

}  // namespace tooltest

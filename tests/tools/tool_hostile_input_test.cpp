// tolvane-sim against hostile input: every bad file, name, number and output the tool is handed
// gets a one-line error that names the input, and the exit code the tool promises for it. Every run is
// bounded by construction: the tool runs under a CPU-time limit, nothing it could wait on (a FIFO)
// is left without an end, and the largest input is a sparse file that costs no disk.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/hex.h"
#include "sim/loader/loader.h"
#include "sim/low_memory.h"
#include "tests/tools/tool_runner.h"

namespace tooltest {
namespace {

using nlohmann::json;

// How the tool's standard streams are wired for one run.
struct Wiring {
  std::string stdin_path = "/dev/null";
  std::string stdout_path;          // empty: captured
  bool stdout_closed_pipe = false;  // a pipe whose reader has gone
  uint64_t address_space_mib = 0;   // a limit on the tool's address space; 0: none
  uint64_t file_size_bytes = 0;     // a limit on the size of the files the tool writes; 0: none
};

// The status of a tool whose reader went away, as a shell reports it: 128 + SIGPIPE.
constexpr int kClosedPipe = 141;

// AddressSanitizer reserves terabytes of address space up front, so no address space limit can
// hold under it; the limit is left out there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// Runs the tool with its CPU time limited, so that a tool that spins on an endless input is
// stopped by the kernel rather than by a clock in the test.
ToolResult RunBounded(const std::vector<std::string> &args, const Wiring &wiring = {}) {
  ToolResult result;
  char out_path[] = "/tmp/tolvane-hostile-out-XXXXXX", err_path[] = "/tmp/tolvane-hostile-err-XXXXXX";
  int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  int pipe_fds[2] = {-1, -1};
  if (wiring.stdout_closed_pipe) {
    EXPECT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
  }
  pid_t child = fork();
  if (child == 0) {
    rlimit cpu{60, 60};
    setrlimit(RLIMIT_CPU, &cpu);
    if (wiring.address_space_mib != 0 && kAddressSpaceLimits) {
      rlimit space{wiring.address_space_mib << 20, wiring.address_space_mib << 20};
      setrlimit(RLIMIT_AS, &space);
    }
    if (wiring.file_size_bytes != 0) {
      rlimit size{wiring.file_size_bytes, wiring.file_size_bytes};
      setrlimit(RLIMIT_FSIZE, &size);
    }
    signal(SIGPIPE, SIG_DFL);
    int in = open(wiring.stdin_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (in >= 0) {
      fcntl(in, F_SETFL, 0);
      dup2(in, STDIN_FILENO);
    }
    if (wiring.stdout_closed_pipe)
      dup2(pipe_fds[1], STDOUT_FILENO);
    else if (!wiring.stdout_path.empty())
      dup2(open(wiring.stdout_path.c_str(), O_WRONLY), STDOUT_FILENO);
    else
      dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> argv = {const_cast<char *>(TOLVANE_TOOL_PATH)};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  int status = 0;
  waitpid(child, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto slurp = [](const char *path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  close(out_fd);
  close(err_fd);
  std::remove(out_path);
  std::remove(err_path);
  return result;
}

// A FIFO with a writer that hands every reader a little data and then ends it, so a tool that
// wrongly opens and reads it still finishes. The writer is stopped with the test.
class Fifo {
 public:
  explicit Fifo(const std::string &path) : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = fork();
    if (writer_ == 0) {
      for (;;) {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) _exit(0);
        (void)!write(fd, "[timing]\n", 9);
        close(fd);
      }
    }
  }
  ~Fifo() {
    kill(writer_, SIGKILL);
    waitpid(writer_, nullptr, 0);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  pid_t writer_ = -1;
};

std::string DefaultBoard() { return RunTool({"board", "default"}).out; }

std::string Replace(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The board with one top-level key added before its first table.
std::string WithTopKey(const std::string &line) { return Replace(DefaultBoard(), "\n[protocols]", "\n" + line + "\n\n[protocols]"); }

std::string WithFlashImage(const std::string &path) {
  return Replace(DefaultBoard(), "\n[flash]\n", "\n[flash]\nimage = \"" + path + "\"\n");
}

// A 4 GiB file that takes no disk.
std::string SparseFile(const ScratchDir &dir, const std::string &name) {
  std::string path = dir.File(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(ftruncate(fd, off_t(4) << 30), 0);
  close(fd);
  return path;
}

// The C library this test runs with: a real shared object that is not a host image.
std::string AnotherLibrary() {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void *>(&::write), &info), 0);
  return info.dli_fname;
}

struct Hostile {
  std::string what;
  std::vector<std::string> args;
  int exit_code;
  std::string message;  // found on standard error, naming the input
  Wiring wiring = {};
};

void Check(const Hostile &c) {
  SCOPED_TRACE(c.what);
  ToolResult run = RunBounded(c.args, c.wiring);
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err << run.out.substr(0, 2000);
  EXPECT_NE(run.err.find(c.message), std::string::npos) << "stderr:\n" << run.err;
  if (c.exit_code == 2) {
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line:\n" << run.err;
    EXPECT_EQ(run.out, "") << "nothing on standard output for refused input";
  }
}

struct BadBoard {
  std::string what;
  std::string contents;
  std::string message;
};

// Each board under every boot command, refused by name with its reason, and by board check in
// the same words; then the other cases.
void CheckBoards(const ScratchDir &dir, const std::vector<BadBoard> &boards, std::vector<Hostile> cases) {
  for (size_t i = 0; i < boards.size(); ++i) {
    std::string file = dir.Write("board" + std::to_string(i) + ".toml", boards[i].contents);
    for (std::vector<std::string> command : {std::vector<std::string>{"boot"}, {"s3"}, {"call", "irq-routing"},
                                             {"trace"}}) {
      std::vector<std::string> args = {command[0], "--board", file};
      args.insert(args.end(), command.begin() + 1, command.end());
      cases.push_back({boards[i].what + " (" + command[0] + ")", args, 2, "tolvane-sim: " + file + ":"});
      cases.push_back({boards[i].what + " (" + command[0] + ", the reason)", args, 2, boards[i].message});
    }
    // board check finds what the boot would refuse, with the same words.
    ToolResult check = RunBounded({"board", "check", file});
    EXPECT_EQ(check.exit_code, 2) << boards[i].what << "\n" << check.out;
    EXPECT_NE(check.out.find(boards[i].message), std::string::npos) << boards[i].what << "\n" << check.out;
    EXPECT_EQ(check.out.find(file + ": a valid board"), std::string::npos) << boards[i].what;
  }
  for (const Hostile &c : cases) Check(c);
}

// Copies of the built shipping image beside map files that are a FIFO, missing, unreadable as a
// map, or lack a facade routine: each refused before anything loads it.
TEST(ToolHostileInput, ShippingImagesWithoutAUsableMapAreRefusedByName) {
  if (!sim::ShippingImageBuilt()) GTEST_SKIP() << "this build does not make the firmware image to copy";
  ScratchDir dir;
  std::string efi_dir = dir.File("efi");
  std::filesystem::create_directories(efi_dir);
  auto efi_copy = [&](const std::string &name) {
    std::filesystem::copy_file(sim::EfiImagePath(), efi_dir + "/" + name + ".efi");
    return efi_dir + "/" + name + ".efi";
  };
  std::string efi_fifo_map = efi_copy("fifo-map");
  Fifo map_fifo(efi_dir + "/fifo-map.map");
  std::string efi_no_map = efi_copy("no-map");
  std::string efi_bad_map = efi_copy("bad-map");
  dir.Write("efi/bad-map.map", " Preferred load address is zz\n");
  // A map without one of the facade's routines: the trap could not answer that routine's accesses.
  std::string efi_no_routine = efi_copy("no-routine");
  {
    std::ifstream map(sim::EfiImagePath().substr(0, sim::EfiImagePath().size() - 4) + ".map");
    std::string kept;
    for (std::string line; std::getline(map, line);)
      if (line.find(" HwMmioRead16 ") == std::string::npos) kept += line + "\n";
    dir.Write("efi/no-routine.map", kept);
  }
  CheckBoards(dir,
              {
                  {"a shipping image whose map file is a FIFO", WithTopKey("image = \"" + efi_fifo_map + "\""),
                   "image: " + efi_fifo_map + " comes with no usable map file: the map file " + map_fifo.path() +
                       " is a FIFO"},
                  {"a shipping image without its map file", WithTopKey("image = \"" + efi_no_map + "\""),
                   "image: " + efi_no_map + " comes with no usable map file: the map file " + efi_dir +
                       "/no-map.map cannot be read: No such file"},
                  {"a shipping image whose map gives no load address", WithTopKey("image = \"" + efi_bad_map + "\""),
                   "image: " + efi_bad_map + " comes with no usable map file: the map file " + efi_dir +
                       "/bad-map.map gives no readable load address"},
                  {"a shipping image whose map lacks a facade routine",
                   WithTopKey("image = \"" + efi_no_routine + "\""),
                   "image: " + efi_no_routine +
                       " cannot have its hardware accesses trapped: the image has no HwMmioRead16"},
              },
              {});
}

TEST(ToolHostileInput, BadFilesAreRefusedByNameBeforeAnyBoot) {
  ScratchDir dir;
  std::string directory = dir.File("a-directory");
  std::filesystem::create_directories(directory);
  std::string sparse = SparseFile(dir, "huge.bin");
  Fifo fifo(dir.File("a-fifo"));
  std::string not_elf = dir.Write("not-elf.so", "this is text, not a shared object\n");
  std::string long_name(1024, 'x');
  std::string huge_text = std::string(4 << 20, 'A');

  std::string efi_dir = dir.File("efi");
  std::filesystem::create_directories(efi_dir);
  std::string efi_text = dir.Write("efi/text.efi", "this is text, not a PE image\n");

  std::vector<BadBoard> boards = {
      {"a flash image that is a directory", WithFlashImage(directory), "flash.image: " + directory + " is a directory"},
      {"a flash image that is /dev/zero", WithFlashImage("/dev/zero"), "flash.image: /dev/zero is a character device"},
      {"a flash image that is a FIFO", WithFlashImage(fifo.path()), "flash.image: " + fifo.path() + " is a FIFO"},
      {"a flash image of 4 GiB", WithFlashImage(sparse),
       "flash.image: " + sparse + " is 4,294,967,296 bytes, larger than the 16 MiB flash window"},
      {"an image name of 1024 characters", WithTopKey("image = \"" + long_name + "\""), "File name too long"},
      {"an image that is not a shared object", WithTopKey("image = \"" + not_elf + "\""),
       "image: " + not_elf + " is not an ELF shared object"},
      {"an image that is another library", WithTopKey("image = \"" + AnotherLibrary() + "\""),
       "image: " + AnotherLibrary() + " "},
      {"a shipping image that is text", WithTopKey("image = \"" + efi_text + "\""),
       "image: " + efi_text + " is refused as a PE image: no DOS signature"},
      {"a version text of 4 MiB", Replace(DefaultBoard(), "firmware_version = \"TLV.1.04.0212\"",
                                          "firmware_version = \"" + huge_text + "\""),
       "version_table: its texts make a table of 4194319 bytes at 0xFFC42000, past the top of the flash window"},
      {"an SPI part of 1 byte", Replace(DefaultBoard(), "part = \"W25Q64BV\"", "vendor = \"V\"\nname = \"N\"\nsize = 1"),
       "flash.spi.size: a part of 1 bytes cannot hold the 4 KiB flash descriptor"},
      {"a boot script state token that points nowhere",
       Replace(DefaultBoard(), "token = 0x00030000\ntype = \"uint64\"\nvalue = 0x0",
               "token = 0x00030000\ntype = \"uint64\"\nvalue = 0x12345678"),
       "value: 0x12345678 as the boot script state's address points at no memory of the board"},
  };

  std::vector<Hostile> cases = {
      {"--board that is a directory", {"boot", "--board", directory}, 2, directory + ": the board file is a directory"},
      {"--board /dev/zero", {"boot", "--board", "/dev/zero"}, 2, "/dev/zero: the board file is a character device"},
      {"--board that is a FIFO", {"boot", "--board", fifo.path()}, 2, fifo.path() + ": the board file is a FIFO"},
      {"--board of 4 GiB", {"boot", "--board", sparse}, 2, sparse + ": the board file is 4,294,967,296 bytes"},
      {"--board - from /dev/zero", {"boot", "--board", "-"}, 2, "<stdin>: the board file holds more than", {"/dev/zero"}},
  };
  CheckBoards(dir, boards, cases);
}

// Empty values, user text that would break a line or reach the terminal, names the tool itself
// suggests, duplicates, and texts the version data table cannot hold: each refused on one line that
// names the input, with the user's text escaped.
TEST(ToolHostileInput, EmptyValuesControlTextAndDuplicatesAreRefusedByName) {
  ScratchDir dir;
  auto with_timing_key = [](const std::string &line) {
    return Replace(DefaultBoard(), "\n[timing]\n", "\n[timing]\n" + line + "\n");
  };
  CheckBoards(dir,
              {
                  {"an empty image name", WithTopKey("image = \"\""), "image: an empty file name names no file"},
                  {"an empty flash image name", WithFlashImage(""), "flash.image: an empty file name names no file"},
                  {"a key holding a newline and an ESC", with_timing_key("\"spin\\n\\u001b[31m\" = 1"),
                   "timing.spin\\n\\x1B[31m: unknown key"},
                  {"a string holding a newline",
                   Replace(DefaultBoard(), "tsc_hz = 1833333333", "tsc_hz = \"fast\\nslow\""),
                   "timing.tsc_hz: expected an integer, got \"fast\\nslow\""},
                  {"-0.0 in an integer field", Replace(DefaultBoard(), "spin_ns = 10", "spin_ns = -0.0"),
                   "timing.spin_ns: expected an integer, got -0.0"},
                  {"a version text that is not ASCII",
                   Replace(DefaultBoard(), "firmware_version = \"TLV.1.04.0212\"",
                           "firmware_version = \"TLV.\\u00e9\""),
                   "version_table.firmware_version: byte 4 of the text is 0xC3"},
                  {"a version text holding a NUL",
                   Replace(DefaultBoard(), "firmware_version = \"TLV.1.04.0212\"",
                           "firmware_version = \"TLV\\u0000.1\""),
                   "version_table.firmware_version: byte 3 of the text is 0x0"},
                  {"a PCD token given twice",
                   DefaultBoard() + "\n[[pcd]]\nspace = \"boot-script\"\ntoken = 0x00030000\ntype = \"uint64\"\nvalue = 0x0\n",
                   "token 0x30000 of token space A1AFF049-FDEB-442A-B320-13AB4CB72BBC is given twice: first at pcd["},
              },
              {
                  {"an empty --board", {"boot", "--board", ""}, 2, "tolvane-sim: --board: an empty value names nothing"},
                  {"an empty --board (s3)", {"s3", "--board", ""}, 2, "--board: an empty value names nothing"},
                  {"an empty --filter", {"trace", "--filter", ""}, 2, "--filter: an empty value names nothing"},
                  {"an empty part of a --filter", {"trace", "--filter", "spi,"}, 2, "--filter: \"\" is not START-END"},
                  {"an empty timeline file", {"timeline", "-o", ""}, 2, "--output: an empty value names nothing"},
                  // Every boot command refuses a board on one line, however many problems it has.
                  {"a board with several problems",
                   {"boot", "--board", dir.Write("several.toml", with_timing_key("spin_nsec = 1\nio_nsec = 2"))}, 2,
                   "timing.spin_nsec: unknown key (and 1 more problems; tolvane-sim board check lists them all)"},
                  {"an empty dump name", {"bootscript", ""}, 2, "an empty value names nothing"},
                  {"an empty --tamper", {"s3", "--tamper", ""}, 2, "--tamper: an empty value names nothing"},
                  {"an unknown --tamper with an ESC", {"s3", "--tamper", "bo\x1bgus"}, 2,
                   "--tamper \"bo\\x1Bgus\" is not one of none, table,"},
                  {"a --filter name with a newline", {"trace", "--filter", "sp\ni"}, 2, "\"sp\\ni\" names no device"},
              });
  // A device name the tool lists is one it takes, dashes and all.
  ToolResult listed = RunBounded({"trace", "--filter", "spii"});
  std::string names = listed.err.substr(listed.err.find("those are: ") + 11);
  names.erase(names.find_last_not_of('\n') + 1);
  for (size_t start = 0; start < names.size();) {
    size_t comma = names.find(", ", start);
    std::string name = names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    ToolResult run = RunBounded({"trace", "--filter", name});
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    EXPECT_NE(run.out.find(name), std::string::npos) << name;
    start = comma == std::string::npos ? names.size() : comma + 2;
  }
  // A board text with an ESC and a newline reaches no report raw, whatever the colour.
  std::string named = dir.Write("named.toml", Replace(DefaultBoard(), "\nname = \"", "\nname = \"\\u001b[31m\\n"));
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"--colour", "never", "boot", "--board", named}, {"--colour", "never", "s3", "--board", named},
        {"--colour", "never", "call", "--board", named, "irq-routing"}, {"board", "check", named}}) {
    ToolResult run = RunBounded(command);
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << command[2];
    if (command[2] == "boot" || command[0] == "board") {  // the reports that show the board's name
      EXPECT_NE(run.out.find("\\x1B[31m\\n"), std::string::npos) << command[2] << "\n" << run.out.substr(0, 400);
    }
  }
}

// SPI bases at the edges of what the simulator can place: in the first MiB (which a host may
// forbid a process to map) or over the simulator's own low memory, a board is refused by board
// check and by every boot command on each image; just outside either, it boots, and boots the same
// on both images (the same trace, access for access).
TEST(ToolHostileInput, SpiBasesTheSimulatorCannotPlaceAreRefusedOnEveryImage) {
  struct Placement {
    std::string what;
    uint32_t sbase;      // decode enabled
    std::string reason;  // empty: the board boots
  };
  const std::string first_mib = "would lie in the first MiB (below 0x100000), which a host may forbid a process to map";
  const std::string own_memory = "would overlap the simulator's own memory at " + sim::Hex(sim::kLowRegionBase) +
                                 " to " + sim::Hex(sim::kLowRegionEnd - 1);
  const uint32_t region_base = uint32_t(sim::kLowRegionBase), region_end = uint32_t(sim::kLowRegionEnd);
  const std::vector<Placement> placements = {
      {"the lowest window, in the zero page", 0x00000202, first_mib},
      {"the last window of the zero page", 0x00000E02, first_mib},
      {"the last window of the first MiB", 0x000FFE02, first_mib},
      {"the first window above the first MiB", 0x00100002, ""},
      {"the last window below the simulator's memory", region_base - 0x200 + 2, ""},
      {"the first window of the simulator's memory", region_base + 2, own_memory},
      {"where the firmware's pages are handed out", region_base + 0x03FFF002, own_memory},
      {"the last window of the simulator's memory", region_end - 0x200 + 2, own_memory},
      {"the first window above the simulator's memory", region_end + 2, ""},
      {"the top of the low 2 GiB, where the kernel puts 32-bit mappings", 0x7FFFFE02, ""},
  };
  std::vector<std::string> images = {"host"};
  if (sim::ShippingImageRunsHere()) images.push_back("efi");
  ScratchDir dir;
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement &p = placements[i];
    SCOPED_TRACE(p.what);
    std::string file = dir.Write("placement" + std::to_string(i) + ".toml",
                                 Replace(DefaultBoard(), "spi_base = 0xFED01002", "spi_base = " + sim::Hex(p.sbase, 8)));
    std::string base = sim::Hex(p.sbase & ~0x1FFu);
    ToolResult check = RunBounded({"board", "check", file});
    if (!p.reason.empty()) {
      std::string message = "lpc.spi_base: the SPI registers at " + base + " " + p.reason;
      EXPECT_EQ(check.exit_code, 2) << check.out;
      EXPECT_NE(check.out.find(message), std::string::npos) << check.out;
      for (const std::string &image : images)
        for (std::vector<std::string> command :
             {std::vector<std::string>{"boot"}, {"s3"}, {"call", "irq-routing"}, {"trace"}}) {
          std::vector<std::string> args = {"--image", image, command[0], "--board", file};
          args.insert(args.end(), command.begin() + 1, command.end());
          Check({p.what + " (" + image + ", " + command[0] + ")", args, 2, message});
        }
      continue;
    }
    EXPECT_EQ(check.exit_code, 0) << check.out;
    std::vector<std::string> traces;
    for (const std::string &image : images) {
      ToolResult boot = RunBounded({"--image", image, "boot", "--board", file});
      EXPECT_EQ(boot.exit_code, 0) << image << ": " << boot.err;
      EXPECT_NE(boot.out.find("controller at " + sim::Hex(p.sbase & ~0x1FFu, 8) + " (SBASE " + sim::Hex(p.sbase, 8) + ")"),
                std::string::npos)
          << image;
      ToolResult trace = RunBounded({"--image", image, "trace", "--board", file});
      EXPECT_EQ(trace.exit_code, 0) << image << ": " << trace.err;
      EXPECT_NE(trace.out.find(sim::Hex((p.sbase & ~0x1FFu) + 0x98, 8) + "    0x0102209F    spi OPMENU0"),
                std::string::npos)
          << image;
      traces.push_back(trace.out);
    }
    for (const std::string &trace : traces) EXPECT_EQ(trace, traces.front()) << "the images boot alike";
  }
}

TEST(ToolHostileInput, NumbersOutOfTheirFieldAndUnclearRequestsAreNamed) {
  ScratchDir dir;
  std::string settings = dir.Write(
      "settings.toml", Replace(DefaultBoard(), "\n[platform_settings]\n", "\n[platform_settings]\n4294967407 = 1\n"));
  std::string no_calls =
      dir.Write("no-calls.toml", Replace(DefaultBoard(), "before_lock = [\"program-subsystem-id 0 29 0 0x8086 0x0F34 0x72708086\"]",
                                         "before_lock = []"));
  std::vector<Hostile> cases = {
      {"a bus number past 32 bits", {"call", "pci-controller-policy", "4294967296:19.0"}, 2,
       "\"4294967296:19.0\" is not BUS:DEVICE.FUNCTION"},
      {"a port with a space and a sign", {"call", "sata-port-reset", " -1"}, 2, "PORT \" -1\" is not a number"},
      {"a port past 64 bits", {"call", "sata-port-reset", "18446744073709551616"}, 2,
       "PORT \"18446744073709551616\" is not a number from 0 to 0xFFFFFFFFFFFFFFFF"},
      {"a negative subsystem ID", {"call", "program-subsystem-id", "0", "29", "0", "0x8086", "0x0F34", "-1"}, 2,
       "SUBSYSTEM-IDS \"-1\" is not a number"},
      {"a settings key past 32 bits", {"boot", "--board", settings}, 2,
       "platform_settings.4294967407: \"4294967407\" is not a byte offset from 0 to 65535"},
      {"a negative filter address", {"trace", "--filter", "-5"}, 2, "--filter: \"-5\" is not START-END"},
      {"a negative filter size", {"trace", "--filter", "0x408+-1"}, 2, "--filter: \"0x408+-1\" is not START-END"},
      {"a filter range past 64 bits", {"trace", "--filter", "0xFFFFFFFFFFFFFFFF+2"}, 2,
       "\"0xFFFFFFFFFFFFFFFF+2\": the range runs past the top of the 64-bit address space"},
      {"a reversed filter range", {"trace", "--filter", "0x500-0x400"}, 2,
       "\"0x500-0x400\" is a reversed range: its start 0x500 lies above its end 0x400"},
      {"a filter name that matches nothing", {"trace", "--filter", "spii"}, 2,
       "\"spii\" names no device this boot accessed; those are: "},
      {"an unknown command", {"frob"}, 2,
       "tolvane-sim: unknown command \"frob\"; the commands are boot, call, s3, trace, bootscript, timeline, board"},
      {"an unknown board command", {"board", "frob"}, 2,
       "tolvane-sim board: unknown command \"frob\"; the commands are default, check"},
      {"a colour that is none", {"--colour", "rainbow", "boot"}, 2,
       "tolvane-sim: --colour: rainbow not in {auto,always,never}"},
      {"an option without its value", {"trace", "--filter"}, 2, "tolvane-sim: --filter: 1 required RANGE missing"},
      {"a word a command does not take", {"boot", "extra"}, 2, "tolvane-sim: The following argument was not expected: extra"},
      {"s3 on a board that calls nothing before lock", {"s3", "--board", no_calls}, 2,
       "the board " + no_calls + " calls no service before lock"},
  };
  for (const Hostile &c : cases) Check(c);
  {
    SCOPED_TRACE("an image variable that names neither image");
    const char *was = std::getenv("TOLVANE_IMAGE");
    std::string before = was != nullptr ? was : "";
    setenv("TOLVANE_IMAGE", "bogus", 1);
    ToolResult run = RunBounded({"boot"});
    if (was != nullptr)
      setenv("TOLVANE_IMAGE", before.c_str(), 1);
    else
      unsetenv("TOLVANE_IMAGE");
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "tolvane-sim: TOLVANE_IMAGE is \"bogus\": it names the image to run, efi or host\n");
  }

  // The names a filter takes are the ones the refusal lists.
  ToolResult names = RunBounded({"trace", "--filter", "spii"});
  for (const char *device : {"spi", "pcie", "flash"}) EXPECT_NE(names.err.find(device), std::string::npos) << device;
  ToolResult check = RunBounded({"board", "check", settings});
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_NE(check.out.find("\"4294967407\" is not a byte offset"), std::string::npos) << check.out;

  // Services that succeed and record nothing leave nothing to check, which is said, not failed.
  std::string reset_only = dir.Write(
      "reset-only.toml", Replace(DefaultBoard(), "before_lock = [\"program-subsystem-id 0 29 0 0x8086 0x0F34 0x72708086\"]",
                                 "before_lock = [\"sata-port-reset 0\"]"));
  ToolResult s3 = RunBounded({"s3", "--board", reset_only});
  EXPECT_EQ(s3.exit_code, 0) << s3.out << s3.err;
  EXPECT_NE(s3.out.find("nothing to check: the services called before lock recorded no register"), std::string::npos)
      << s3.out;
  EXPECT_EQ(s3.out.find("S3 FAILED"), std::string::npos) << s3.out;
}

TEST(ToolHostileInput, DumpsAreReadAsAStreamBoundedByTheirTable) {
  ScratchDir dir;
  std::string directory = dir.File("a-directory");
  std::filesystem::create_directories(directory);
  Fifo fifo(dir.File("a-fifo"));
  std::string good = dir.Write("good.bin", ScriptTable({{0xE00E8080, 0x0001}}));
  std::vector<Hostile> cases = {
      {"a dump that is a directory", {"bootscript", directory}, 2, "tolvane-sim bootscript: " + directory + " is a directory"},
      {"the current directory", {"bootscript", "."}, 2, "tolvane-sim bootscript: . is a directory"},
      {"/dev/zero as a dump", {"bootscript", "/dev/zero"}, 2, "/dev/zero is a character device, not a regular file"},
      {"a FIFO as a dump", {"bootscript", fifo.path()}, 2, fifo.path() + " is a FIFO, not a regular file"},
  };
  for (const Hostile &c : cases) Check(c);

  // A sparse 4 GiB dump is read as far as its header, which refuses it.
  std::string sparse = SparseFile(dir, "huge.bin");
  ToolResult huge = RunBounded({"bootscript", sparse});
  EXPECT_EQ(huge.exit_code, 1) << huge.err;
  EXPECT_EQ(huge.out.rfind(sparse + ": 4,294,967,296 bytes, header total length 0 bytes", 0), 0u) << huge.out;
  EXPECT_NE(huge.out.find("malformed at offset 0x0000: the table starts with opcode 0x0000"), std::string::npos);

  // "-" reads standard input, a pipe or a file, in text and in JSON.
  ToolResult piped = RunBounded({"bootscript", "-"}, {good});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out.rfind("standard input: 37 bytes, header total length 37 bytes", 0), 0u) << piped.out;
  EXPECT_NE(piped.out.find("well formed: 1 memory writes"), std::string::npos) << piped.out;
  ToolResult json_in = RunBounded({"bootscript", "--json", "-"}, {good});
  EXPECT_EQ(json_in.exit_code, 0) << json_in.err;
  nlohmann::json document = json_in.Json();
  EXPECT_EQ(document["records"].size(), 3u);
  EXPECT_EQ(document["records"][1]["address"], "0xE00E8080");
  EXPECT_TRUE(document["ok"].get<bool>());
  // A name that is not UTF-8 still makes a JSON document.
  std::string odd = dir.Write("odd\xFF.bin", ScriptTable({{0xE00E8080, 0x0001}}));
  ToolResult odd_name = RunBounded({"bootscript", "--json", odd});
  EXPECT_EQ(odd_name.exit_code, 0) << odd_name.err;
  EXPECT_TRUE(odd_name.Json()["ok"].get<bool>());

  // A dump of half a million records decodes within an address space far smaller than the dump
  // would take held whole as records; the decoder keeps one record at a time.
  std::vector<std::pair<uint64_t, uint16_t>> writes(500'000, {0xE00E8080, 0x5A5A});
  std::string big = dir.Write("big.bin", ScriptTable(writes));
  ToolResult streamed = RunBounded({"bootscript", big}, {.stdout_path = "/dev/null", .address_space_mib = 256});
  EXPECT_EQ(streamed.exit_code, 0) << streamed.err;
  ToolResult streamed_json = RunBounded({"bootscript", "--json", big}, {.stdout_path = "/dev/null", .address_space_mib = 256});
  EXPECT_EQ(streamed_json.exit_code, 0) << streamed_json.err;
}

// The sanitized build's runtime says once that it cannot follow the SMM stack switch; that line is
// its own, not the tool's.
std::string WithoutSanitizerNotes(const std::string &err) {
  std::string kept;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("WARNING: ASan doesn't fully support makecontext/swapcontext") == std::string::npos) kept += line + "\n";
  return kept;
}

TEST(ToolHostileInput, WriteErrorsAreErrorsAndAClosedPipeEndsQuietly) {
  ScratchDir dir;
  std::string good = dir.Write("good.bin", ScriptTable({{0xE00E8080, 0x0001}}));
  std::string board = dir.Write("board.toml", DefaultBoard());
  std::vector<std::vector<std::string>> commands = {
      {"boot"}, {"boot", "--json"}, {"call", "irq-routing"}, {"s3"}, {"trace"}, {"board", "default"},
      {"board", "check", board}, {"bootscript", good}, {"bootscript", "--json", good}, {"--help"}};
  std::vector<Hostile> cases;
  for (const std::vector<std::string> &command : commands) {
    std::string name;
    for (const std::string &word : command) name += " " + word;
    cases.push_back({"standard output on /dev/full:" + name, command, 1,
                     "tolvane-sim: cannot write standard output: No space left on device", {.stdout_path = "/dev/full"}});
    cases.push_back({"a closed pipe:" + name, command, kClosedPipe, "", {.stdout_closed_pipe = true}});
  }
  cases.push_back({"timeline -o /dev/full", {"timeline", "-o", "/dev/full"}, 1,
                   "tolvane-sim timeline: cannot write /dev/full: No space left on device"});
  cases.push_back({"timeline -o in a directory that is not there", {"timeline", "-o", dir.File("none/boot.json")}, 1,
                   "tolvane-sim timeline: cannot write " + dir.File("none/boot.json") + ": No such file or directory"});
  // A file-size limit between the size of the image the tool copies before it loads it and the size
  // of the timeline, so that only the timeline's write runs into it.
  std::string kept = dir.Write("kept.json", "the file as it was\n");
  uint64_t image_bytes = std::filesystem::file_size(sim::HostImagePath());
  uint64_t timeline_bytes = RunBounded({"timeline", "-o", "-"}).out.size();
  ASSERT_GT(timeline_bytes, image_bytes + 8192) << "the limit needs a timeline larger than the image";
  cases.push_back({"timeline -o past a file-size limit", {"timeline", "-o", kept}, 1,
                   "tolvane-sim timeline: cannot write " + kept + ": File too large",
                   {.file_size_bytes = image_bytes + (timeline_bytes - image_bytes) / 2}});
  for (const Hostile &c : cases) {
    Check(c);
    if (c.exit_code != kClosedPipe) continue;
    ToolResult run = RunBounded(c.args, c.wiring);
    EXPECT_EQ(WithoutSanitizerNotes(run.err), "") << c.what << ": a closed pipe ends quietly";
  }
  // A write that fails leaves the file as it was and nothing beside it.
  std::ifstream after(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), "the file as it was\n");
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(kept).parent_path())) files += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0u) << "no temporary file is left";
  // "-" is standard output, and the status line goes to standard error, never into the document.
  ToolResult to_stdout = RunBounded({"timeline", "-o", "-"});
  EXPECT_EQ(to_stdout.exit_code, 0) << to_stdout.err;
  EXPECT_FALSE(json::parse(to_stdout.out, nullptr, false).is_discarded());
  EXPECT_NE(to_stdout.err.find("wrote standard output: "), std::string::npos) << to_stdout.err;
  EXPECT_FALSE(std::filesystem::exists("-"));
  std::string replaced = dir.Write("replaced.json", "old\n");
  ToolResult to_file = RunBounded({"timeline", "-o", replaced});
  EXPECT_EQ(to_file.exit_code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  std::ifstream written(replaced);
  EXPECT_FALSE(json::parse(written, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace tooltest

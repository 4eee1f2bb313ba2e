// Files a user hands the simulator (board files, flash images, host images, boot script dumps),
// opened so that no file can stall or exhaust it: only regular files are taken (a FIFO, a device
// like /dev/zero or a directory is refused before a byte is read, and opening never waits for a
// writer), and nothing past the largest size that is valid for the file's use is read. A sparse
// file of many GiB is refused by its size alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// An open regular file (or standard input), read in pieces.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(InputFile &&other) noexcept;
  InputFile &operator=(InputFile &&other) noexcept;
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  // Opens `path` ("-" with `allow_stdin`: standard input, whatever it is) if it is a regular file
  // of at most `max_size` bytes. On failure `error` says why, without the path: "is a directory",
  // "is a FIFO, not a regular file", "is 4,294,967,296 bytes, more than the 16 MiB ...".
  static std::optional<InputFile> Open(const std::string &path, uint64_t max_size, const std::string &what_max,
                                       std::string &error, bool allow_stdin = false);

  // Reads up to `size` bytes; fewer only at the end of the file. -1 on a read error (see error()).
  int64_t Read(void *buffer, uint64_t size);
  // Everything left, up to the size limit; standard input past the limit is an error.
  bool ReadAll(std::vector<uint8_t> &bytes, std::string &error);

  // The size of a regular file; none for standard input that is not one.
  std::optional<uint64_t> size() const { return size_; }
  const std::string &error() const { return error_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::optional<uint64_t> size_;
  uint64_t max_size_ = 0;
  std::string what_max_;
  std::string error_;
};

// Whether `path` is a regular file of at most `max_size` bytes, and its size; without reading it.
std::optional<uint64_t> RegularFileSize(const std::string &path, uint64_t max_size, const std::string &what_max,
                                        std::string &error);

}  // namespace sim

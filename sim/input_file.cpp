/*
 * Opens, checks and reads input files under a size limit the caller sets. Open and RegularFileSize
 * pass what stat reports through the same admission check, and Open repeats it on the descriptor
 * it got. An opened InputFile carries its limit, and its size when known, into ReadAll, which
 * collects the bytes through Read. Failures come back as text phrased to follow a file name.
 */
#include "sim/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

std::string KindOf(mode_t mode) {
  // No branch for symbolic links: stat and fstat report on the link's target.
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

std::string Grouped(uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come number a multiple of three: 1234567 has 6
    // left at i = 1 and 3 at i = 4, giving 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string TooLarge(uint64_t size, const std::string &what_max) {
  return "is " + Grouped(size) + " bytes, larger than " + what_max;
}

// The checks both Open and RegularFileSize make on what stat found.
bool Admit(const struct stat &st, uint64_t max_size, const std::string &what_max, std::string &error) {
  // The type is tested before the size because a device such as /dev/zero reports size 0 and would
  // pass the limit.
  if (!S_ISREG(st.st_mode)) {
    error = KindOf(st.st_mode);
    return false;
  }
  if (uint64_t(st.st_size) > max_size) {
    error = TooLarge(uint64_t(st.st_size), what_max);
    return false;
  }
  return true;
}

}  // namespace

InputFile::~InputFile() {
  if (owned_ && fd_ >= 0) close(fd_);
}

// The members' default initializers have already run, so the assignment finds no descriptor to
// close.
InputFile::InputFile(InputFile &&other) noexcept { *this = std::move(other); }

InputFile &InputFile::operator=(InputFile &&other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    owned_ = other.owned_;
    size_ = other.size_;
    max_size_ = other.max_size_;
    what_max_ = std::move(other.what_max_);
    error_ = std::move(other.error_);
    // The source gives up the descriptor, so only one destructor closes it.
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

std::optional<InputFile> InputFile::Open(const std::string &path, uint64_t max_size, const std::string &what_max,
                                         std::string &error, bool allow_stdin) {
  InputFile file;
  file.max_size_ = max_size;
  file.what_max_ = what_max;
  // Standard input stays unowned, so the destructor leaves it open. Unless it is a regular file
  // its size remains unset, and the limit is enforced in ReadAll instead.
  if (allow_stdin && path == "-") {
    file.fd_ = STDIN_FILENO;
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      if (!Admit(st, max_size, what_max, error)) return std::nullopt;
      file.size_ = uint64_t(st.st_size);
    }
    return file;
  }
  // Looked at before it is opened, so a FIFO is never opened (opening one waits for a writer);
  // and once open, looked at again, in case the name was swapped in between.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!Admit(st, max_size, what_max, error)) return std::nullopt;
  // With O_NONBLOCK, a FIFO swapped in after the stat opens at once and is then refused below.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  file.fd_ = fd;
  // Set before the second check, so that a refusal there closes the descriptor as `file` is
  // destroyed.
  file.owned_ = true;
  if (fstat(fd, &st) != 0 || !Admit(st, max_size, what_max, error)) {
    if (error.empty()) error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  file.size_ = uint64_t(st.st_size);
  return file;
}

int64_t InputFile::Read(void *buffer, uint64_t size) {
  auto *bytes = static_cast<uint8_t *>(buffer);
  uint64_t done = 0;
  while (done < size) {
    // A pipe may deliver less than asked, so the loop goes on until the buffer is full or the
    // input ends.
    ssize_t n = read(fd_, bytes + done, size - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::string("cannot be read: ") + std::strerror(errno);
      return -1;
    }
    done += uint64_t(n);
  }
  return int64_t(done);
}

bool InputFile::ReadAll(std::vector<uint8_t> &bytes, std::string &error) {
  bytes.clear();
  // A regular file is read to the size it had when opened; a pipe until its end, one byte past
  // the limit at most, so that the limit is known to be passed.
  uint64_t want = size_ ? *size_ : max_size_ + 1;
  constexpr uint64_t kPiece = 1 << 16;
  while (bytes.size() < want) {
    size_t at = bytes.size();
    // The buffer grows piece by piece, so a short pipe never costs the whole limit. With a limit
    // of 100000, want is 100001 and the pieces are 65536 and 34465 bytes.
    bytes.resize(at + std::min<uint64_t>(kPiece, want - at));
    int64_t n = Read(bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      error = error_;
      return false;
    }
    bytes.resize(at + uint64_t(n));
    // A file that shrank since it was opened ends here, and its shorter content counts as success.
    if (n == 0) break;
  }
  if (bytes.size() > max_size_) {
    error = "holds more than " + Grouped(max_size_) + " bytes, larger than " + what_max_;
    return false;
  }
  return true;
}

std::optional<uint64_t> RegularFileSize(const std::string &path, uint64_t max_size, const std::string &what_max,
                                        std::string &error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = std::string("cannot be read: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!Admit(st, max_size, what_max, error)) return std::nullopt;
  return uint64_t(st.st_size);
}

}  // namespace sim

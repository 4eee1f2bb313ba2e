/*
 * Writes the tool's output so that a failed write is noticed. Text sent to std::cout gathers in a
 * 64 KiB buffer that goes to the descriptor when it is full or flushed; the first failure is
 * remembered, and text after it is dropped. The buffer must be installed before any output and
 * finished after the last, where the remembered error becomes the exit code. Files are written
 * separately, either in place or through a renamed temporary, with the reason for a failure
 * returned in a string.
 */
#include "tools/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "tools/commands.h"

namespace tool {

namespace {

class CheckedStdout : public std::streambuf {
 public:
  CheckedStdout() { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }
  // Reports on every write so far, not just this one, because error_ is never cleared.
  bool Flush() {
    Drain();
    return error_ == 0;
  }

 protected:
  // Called when the buffer has no room: it drains first, then stores `c`. After a failure it
  // returns eof, which makes the stream go bad.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      if (pptr() == epptr()) Drain();
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return error_ == 0 ? traits_type::not_eof(c) : traits_type::eof();
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  void Drain() {
    const char *data = pbase();
    size_t left = size_t(pptr() - pbase());
    while (left != 0 && error_ == 0) {
      // write may take only part of the data, so the loop goes on with the rest.
      ssize_t n = write(STDOUT_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so EIO stands in for it.
        error_ = n < 0 ? errno : EIO;
        break;
      }
      data += n;
      left -= size_t(n);
    }
    // Emptied even after a failure, so later output finds room and is discarded.
    setp(buffer_, buffer_ + sizeof buffer_);
  }

  char buffer_[1 << 16];
  int error_ = 0;
};

// Never destroyed: the streams flush std::cout once more after every static object is gone.
CheckedStdout &Buffer() {
  static CheckedStdout *buffer = new CheckedStdout;
  return *buffer;
}

}  // namespace

void InstallCheckedStdout() {
  signal(SIGPIPE, SIG_IGN);
  std::cout.rdbuf(&Buffer());
}

int FinishOutput(int code) {
  std::cout.flush();
  // Flushes the buffer directly as well, since a stream already gone bad skips its own flush.
  if (Buffer().Flush()) return code;
  if (Buffer().error() == EPIPE) return kExitClosedPipe;
  std::cerr << "tolvane-sim: cannot write standard output: " << std::strerror(Buffer().error()) << "\n";
  return kExitFailure;
}

bool WriteWholeFile(const std::string &path, const std::string &text, std::string &error) {
  // O_TRUNC empties the file at once, so a failure further on leaves it incomplete.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const char *data = text.data();
  size_t left = text.size();
  while (left != 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "the write made no progress";
      close(fd);
      return false;
    }
    data += n;
    left -= size_t(n);
  }
  if (close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Every byte of `text` to `fd`; false with the reason when a write fails or makes no progress.
bool WriteAll(int fd, const std::string &text, std::string &error) {
  const char *data = text.data();
  size_t left = text.size();
  while (left != 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "the write made no progress";
      return false;
    }
    data += n;
    left -= size_t(n);
  }
  return true;
}

}  // namespace

bool ReplaceFile(const std::string &path, const std::string &text, std::string &error) {
  struct stat existing {};
  bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return WriteWholeFile(path, text, error);
  // A file-size limit is an error of the write, not a signal that kills the tool.
  signal(SIGXFSZ, SIG_IGN);
  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "out/t.json" gives "out/.t.json.XXXXXX": the same directory, because rename cannot cross file
  // systems.
  std::string temporary = directory + "/." + name + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // The mask can only be read by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // mkstemp creates the file as 0600. A new file gets 0644 under a mask of 022; an existing one
  // keeps its mode.
  bool ok = fchmod(fd, exists ? existing.st_mode & 07777 : 0666 & ~mask) == 0 || (error = std::strerror(errno), false);
  // The data is synced before the rename, so the name does not come to stand for bytes still
  // unwritten.
  ok = ok && WriteAll(fd, text, error) && (fsync(fd) == 0 || (error = std::strerror(errno), false));
  if (close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace tool

// Standard output that knows whether it was written. A full disk or a closed descriptor is an
// error the tool reports (exit 1, with the reason), as the standard command-line tools do; a reader
// that went away (`| head`) ends the tool quietly with 141, the status a shell gives a tool that a
// closed pipe stopped. Once a write has failed, further output is dropped.
#pragma once

#include <string>

namespace tool {

inline constexpr int kExitClosedPipe = 141;  // 128 + SIGPIPE

// Puts std::cout on the checked buffer and ignores SIGPIPE, so a closed pipe is seen as an error
// of the write rather than as a signal. Call first thing in main.
void InstallCheckedStdout();

// Flushes standard output and turns a failed write into the exit code: `code` when every write
// went out, kExitClosedPipe for a reader that went away, else 1 with the reason on standard error.
int FinishOutput(int code);

// Writes `text` to the file at `path`, replacing it; on failure `error` holds the reason.
bool WriteWholeFile(const std::string &path, const std::string &text, std::string &error);

// Puts `text` at `path` whole or not at all: a regular file (or none yet) is written to a
// temporary file beside it that is renamed into place once every byte is out, so a full disk or a
// file-size limit leaves what was there; a device or FIFO is written as it is, since it cannot be
// replaced. On failure `error` holds the reason.
bool ReplaceFile(const std::string &path, const std::string &text, std::string &error);

}  // namespace tool

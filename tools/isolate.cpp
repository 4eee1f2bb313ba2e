/*
 * Runs a command in a forked child, collecting its standard error through a pipe while its
 * standard output goes straight out. The parent reads to the end of the pipe, reaps the child,
 * then passes on its text and exit code or reports the signal that stopped it. Without a pipe or a
 * child, the command runs in this process.
 */
#include "tools/isolate.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/commands.h"
#include "tools/output.h"

namespace tool {

int RunIsolated(const std::function<int()> &command, bool json) {
  // Text still buffered at the fork would be written by both processes.
  std::cout.flush();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return command();
  pid_t child = fork();
  if (child < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return command();
  }
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[1]);
    int code = FinishOutput(command());
    std::fflush(nullptr);
    _exit(code);
  }
  // While the parent held this end open, read would never report the end.
  close(pipe_fds[1]);
  std::string err;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    err.append(buffer, size_t(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFSIGNALED(status)) {
    std::cerr << err;
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
  }
  // A reader that went away (`| head`) is no failure of the simulation.
  if (WTERMSIG(status) == SIGPIPE) return 128 + SIGPIPE;

  // The simulator says why it stopped on its last lines; repeated guest-error lines are noise.
  std::string reason;
  // The last "sim: " wins, and +5 steps over the marker itself.
  size_t at = err.rfind("sim: ");
  reason = at != std::string::npos ? err.substr(at + 5) : std::string("signal ") + strsignal(WTERMSIG(status));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  std::cerr << "tolvane-sim: the simulation stopped: " << reason << "\n";
  if (json)
    PrintJson({{"ok", false}, {"simulation_stopped", reason}});
  return kExitFailure;
}

}  // namespace tool

// Building an index in a forked child under a hang detector (an alarm), with
// what the child wrote on standard error kept: the hang sweeps and the
// tables of file kinds a build meets share it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "index/driver/build.h"

namespace pelnar::testing_util {

// How a child build ended.
struct ChildBuild {
  int status = -1;          // its wait status; -1 when it could not be run
  std::string error_text;   // what it wrote on standard error

  bool clean() const { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // "exit 1", "signal Alarm clock (the build ran past the bound)", ...
  std::string describe() const {
    if (status == -1) return "fork failed";
    if (WIFSIGNALED(status)) {
      return std::string("signal ") + strsignal(WTERMSIG(status)) +
             (WTERMSIG(status) == SIGALRM ? " (the build ran past the bound)" : "");
    }
    return "exit " + std::to_string(WEXITSTATUS(status));
  }
};

// Builds `src` into `out` in a forked child given `bound_s` seconds of
// real time. In the child `before` runs first (it may give up rights, set
// the environment or a limit; false ends the child with 3), then the build;
// the child ends with 0 when the build succeeded and `whole` accepts its
// report, else 1, the build's error then on its standard error.
inline ChildBuild build_in_child(const std::string& src, const std::string& out, unsigned bound_s,
                                 const std::function<bool(const index::IndexReport&)>& whole,
                                 const std::function<bool()>& before = {}) {
  ChildBuild result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    alarm(bound_s);
    if (before && !before()) _exit(3);
    auto r = index::build_index(src, out);
    if (!r.ok()) std::fprintf(stderr, "build failed: %s\n", r.error().message().c_str());
    std::fflush(stderr);
    _exit(r.ok() && whole(r.value()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.error_text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  return result;
}

}  // namespace pelnar::testing_util

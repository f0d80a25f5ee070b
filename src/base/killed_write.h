// base/killed_write.h (tests only): a process killed inside a write, the simplest real kill.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace base::testing {

// Runs `work` in a child process whose files may not grow past `limit` bytes, so that the kernel
// kills it (SIGXFSZ) inside the write that crosses the limit. True when it died so; false when
// `work` returned or the child died otherwise.
inline bool KilledInsideWrite(rlim_t limit, const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    const struct rlimit no_core {0, 0}, small {limit, limit};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace base::testing

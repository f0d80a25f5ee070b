// The delayed self-stop after an update that disables the agent.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/gofmt.h"
#include "clients/acfg/acfg.h"
#include "shared/qlog/qlog.h"

extern char** environ;

namespace acfg {
namespace {

// Runs the command, collecting its standard error; the error says how it failed.
base::Error Run(const std::vector<std::string>& args, std::string& stderr_text) {
  int err_pipe[2];
  // Both ends are close-on-exec, so the child keeps neither. The dup2 onto STDERR_FILENO gives the
  // child a descriptor 2 without that flag.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return base::Error::FromErrno(rc, "exec:", base::Quote(args[0]));
  }
  char buf[4096];
  // Reads until end of file and retries on EINTR. Any other read error stops reading, but the
  // child is still waited for.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    stderr_text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a non-zero exit or a signal counts as failure. The collected stderr is filled in either
  // way.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Error::New(base::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::New(base::Sprintf("signal: %d", WTERMSIG(status)));
  return {};
}

}  // namespace

// The thread holds clock by reference, so clock must outlive it, and the caller must join or
// detach the returned thread. After ten seconds it runs systemctl stop on the agent service and
// logs any failure together with its stderr.
std::thread StartDelayedSelfStop(base::Clock& clock) {
  return std::thread([&clock] {
    clock.SleepFor(std::chrono::seconds(10));
    std::string stderr_text;
    if (base::Error err = Run({"systemctl", "stop", "jex-kiv-agent.service"}, stderr_text)) {
      qlog::Errorf("Failed to stop agent %v %s", err, stderr_text);
    }
  });
}

}  // namespace acfg

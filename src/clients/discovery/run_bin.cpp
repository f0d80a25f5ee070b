/*
 * Spawns a program with its standard output on a pipe and reads that output in 8 KiB chunks,
 * splitting it into lines and testing each with Match until one gives a result. A line over the
 * limit stops the reading. The pipe is then closed and the child is reaped before the first match
 * is returned.
 */
#include "clients/discovery/run_bin.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace discovery {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;

// Picks the result among the lines; nullopt while none has matched.
std::optional<std::string> Match(std::string_view prefix, std::string_view line) {
  // Returns the text from the line's first dot on, dot included, and that dot may lie inside the
  // prefix: prefix "a.b" with line "a.bc" gives ".bc".
  if (prefix.empty()) return std::string(line);
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::size_t dot = line.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(dot));
}

}  // namespace

base::Result<std::string> RunBin(std::string_view prefix, const std::string& program,
                                 const std::vector<std::string>& args) {
  int out[2];
  // Both ends are close-on-exec; the dup2 copy onto stdout is not, so the child keeps only its
  // standard output on the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // The path doubles as argv[0]; posix_spawn takes char* const*, and the strings outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns the error number itself rather than setting errno.
    return base::Fail(base::Error::FromErrno(rc, "fork/exec", program));
  }

  std::optional<std::string> result;
  std::string pending;
  char buf[8192];
  bool too_long = false;
  while (!result && !too_long) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error: an unterminated tail of 1 to 65536 bytes is tested as the
    // last line.
    if (n <= 0) {
      std::string_view last(pending);  // a last line without its end
      if (last.ends_with('\r')) last.remove_suffix(1);
      if (!pending.empty() && pending.size() <= kMaxLine) result = Match(prefix, last);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; !result && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // The limit applies to the raw line, a trailing "\r" included.
      if (line.size() > kMaxLine) {
        too_long = true;
        break;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      result = Match(prefix, line);
    }
    // Drops the lines already tested and keeps the partial tail for the next read.
    pending.erase(0, start);
    // A tail that is still unterminated and already over the limit stops the reading early.
    if (pending.size() > kMaxLine) too_long = true;
  }
  // The rest of the output is not wanted: closing the pipe lets a chatty program end.
  ::close(out[0]);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // No match and an over-long line both end here with the same error.
  if (!result) return base::Fail("String not found");
  return *std::move(result);
}

}  // namespace discovery

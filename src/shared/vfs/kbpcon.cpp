/*
 * Finds the kbpcon executable on $PATH under the platform root and runs it as `kbpcon volume
 * <name>`, feeding a fixed standard input through one pipe and reading its standard output through
 * another. The output is collected to end of file before the child is reaped.
 * ParseShadowMountPoint turns that output into one optional path. InitPXTShadowMap joins the
 * volume lookup, the command and the parser, skipping volumes that are unknown or not mounted. A
 * failed command is skipped there without a log line.
 */
#include "shared/vfs/kbpcon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system_path.h"
#include "shared/manage/volume.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/lines.h"

// posix_spawn takes the environment explicitly; passing this one gives the child the caller's
// $PATH and other variables.
extern char** environ;

namespace vfs {
namespace {

constexpr std::string_view kCommand = "kbpcon";
constexpr std::string_view kStdin = "dummy reader";

qlog::LogFields Fields(std::string_view op) { return qlog::LogFields{.Component = "QMV-AGENT", .Operation = op}; }

// The executable `kbpcon` in the folders of $PATH, each a platform folder.
std::optional<std::string> LookPath() {
  // Only absolute entries are searched, and an empty or relative entry is skipped rather than
  // meaning the current folder; with $PATH unset, the single empty entry is skipped and nothing is
  // found.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      // Each folder is mapped through base::SystemPath, so under a test root /usr/sbin means the
      // root's /usr/sbin.
      std::string file = base::SystemPath(dir);
      if (!file.ends_with('/')) file += '/';
      file += kCommand;
      struct stat st;
      // Any regular file with an execute bit counts; whether this process may really run it is
      // left to posix_spawn.
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return file;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

class Pipe {
 public:
  // O_CLOEXEC keeps both ends out of the child except where the spawn actions dup2 them onto 0 and
  // 1, because dup2 clears the flag on the copy.
  Pipe() { ok_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool ok() const { return ok_; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  // Resetting to -1 makes a second close, such as the destructor's after CloseWrite, do nothing.
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
  bool ok_;
};

// A signal's description has its first letter lowered, so SIGKILL's "Killed" becomes "signal:
// killed", as the tests expect.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status);
}

}  // namespace

base::Result<std::string> RunKbpcon(std::string_view volume) {
  auto file = LookPath();
  if (!file) return base::Fail("exec: \"kbpcon\": executable file not found in $PATH");

  // The whole standard input fits the pipe, so it is written before the command starts and the
  // command can never block on it nor make us block on it.
  Pipe in, out;
  if (!in.ok() || !out.ok()) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (::write(in.write_end(), kStdin.data(), kStdin.size()) != static_cast<ssize_t>(kStdin.size())) {
    return base::Fail(base::Error::FromErrno(errno, "write", "|0"));
  }
  // Closing the write end now lets the child see end of file after the twelve bytes, so a command
  // that reads all its input still ends.
  in.CloseWrite();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  // Standard error is opened on /dev/null in the child, so its messages never mix into the
  // returned output.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string arg0(kCommand), arg1("volume"), arg2(volume);
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid;
  int rc = ::posix_spawn(&pid, file->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::Error::FromErrno(rc, "fork/exec", *file));
  // The parent drops its copies of the child's ends; if out's write end stayed open, the read loop
  // below would never see end of file.
  in.CloseRead();
  out.CloseWrite();

  std::string output;
  char buf[4096];
  // Reads until end of file and retries on EINTR; any other read error also ends the loop, keeping
  // what was read so far.
  for (;;) {
    ssize_t n = ::read(out.read_end(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  // The child is reaped only after its output has closed; EINTR retries, and any other error is
  // returned.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "wait"));
  }
  // A non-zero exit or a signal discards the output, even when it named a shadow mount point.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail(ExitText(status));
  return output;
}

std::optional<std::string> ParseShadowMountPoint(std::string_view raw) {
  std::string output;
  output.reserve(raw.size());
  // A line feed followed by a tab becomes one blank, so a "Shadow Mount point: X" line continued
  // from "V" reads as "V Shadow Mount point: X".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && i + 1 < raw.size() && raw[i + 1] == '\t') {
      output += ' ';
      ++i;
    } else {
      output += raw[i];
    }
  }
  Fields("TIERCREATE").Debugf("kbpcon returned %s", output);
  // The KIV check comes first because its text contains "Shadow Mount point", so output naming
  // both gives none.
  if (output.find("KIV Shadow Mount point") != std::string::npos) return std::nullopt;
  if (output.find("Shadow Mount point") == std::string::npos) return std::nullopt;
  // Tokens are cut at single blanks, so a value runs across a plain line feed to the next blank,
  // and two blanks in a row break the match.
  auto tokens = internal::SplitBlanks(output);
  std::optional<std::string> value;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Every match overwrites value, so the last one wins; the i + 3 bound makes "Shadow Mount
    // point:" at the very end give nothing.
    if (tokens[i] == "Shadow" && i + 3 < tokens.size() && tokens[i + 1] == "Mount" && tokens[i + 2] == "point:") {
      value = std::string(tokens[i + 3]);
      Fields("TIERCREATE").Debugf("Adding value %s", *value);
    }
  }
  return value;
}

// Entries already in shadows are overwritten for volumes that report a shadow; entries for skipped
// volumes keep their old values.
void InitPXTShadowMap(const std::vector<std::string>& volumes, std::map<std::string, std::string>& shadows) {
  for (const auto& volume : volumes) {
    auto info = manage::GetVolumeInfo("LISTVOL", volume);
    if (!info) {
      Fields("LISTVOL").Errorf("Error getting volume details for volume: %s", volume);
      continue;
    }
    if (info->State != "mounted") {
      Fields("LISTVOL").Infof("Volume %s is not mounted, skipping.", volume);
      continue;
    }
    auto output = RunKbpcon(volume);
    if (!output) continue;
    if (auto shadow = ParseShadowMountPoint(*output)) shadows[volume] = *shadow;
  }
}

}  // namespace vfs

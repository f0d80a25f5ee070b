/*
 * Starts programs with fork and exec, connects their standard streams to pipes or files, and waits
 * for or stops them. Spawn builds argv and envp and opens every descriptor in a Plumbing before
 * the fork. The child runs only Exec; on any failure it writes its errno into a close-on-exec
 * pipe, which lets the parent tell a failed start from a running program. A Child owns the pid
 * until it is reaped, after which pid_ is -1, and it owns the parent's pipe ends. Run spawns a
 * program, drains its output to end of file and then waits.
 */
#include "testbed/harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace testbed {
namespace {

// For example, a program ended by SIGKILL (9) gives 137; a status that neither exited nor was
// signalled gives -1.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Resetting to -1 makes a second call on the same variable do nothing, which Plumbing's destructor
// relies on after ends are moved out.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors the new program gets, opened before the fork; closed with this.
struct Plumbing {
  // Each pair is filled by pipe2, [0] for reading and [1] for writing. -1 marks a descriptor that
  // was not opened or was moved to the Child.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, failed[2] = {-1, -1};
  int input = -1, log = -1;
  ~Plumbing() {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &failed[0], &failed[1], &input, &log}) CloseFd(*fd);
  }
};

// In the new process, between fork and exec: only calls that are safe there.
[[noreturn]] void Exec(const SpawnOptions& o, const Plumbing& p, pid_t parent, char* const* argv, char* const* envp) {
  // If the parent already ended between fork and prctl, getppid no longer matches and the program
  // is not started.
  if (o.parent_death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, o.parent_death_signal);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was armed
  }
  bool ok = true;
  // Later dup2 calls override earlier ones: a file input replaces the input pipe, and a log
  // replaces the output pipe for both stdout and stderr. The dup2 copies lack FD_CLOEXEC, so they
  // survive exec while the O_CLOEXEC originals close.
  if (p.in[0] >= 0) ok = ok && ::dup2(p.in[0], STDIN_FILENO) >= 0;
  if (p.input >= 0) ok = ok && ::dup2(p.input, STDIN_FILENO) >= 0;
  if (p.out[1] >= 0) ok = ok && ::dup2(p.out[1], STDOUT_FILENO) >= 0;
  if (p.log >= 0) ok = ok && ::dup2(p.log, STDOUT_FILENO) >= 0 && ::dup2(p.log, STDERR_FILENO) >= 0;
  if (o.err_to_out && p.log < 0) ok = ok && ::dup2(STDOUT_FILENO, STDERR_FILENO) >= 0;
  // Clearing FD_CLOEXEC keeps the descriptor open at its own number across exec.
  for (int fd : o.keep_fds) ok = ok && ::fcntl(fd, F_SETFD, 0) == 0;
  if (!o.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : o.cpus) {
      // EINVAL becomes the errno that the parent reports for the failed start.
      if (cpu < 0 || cpu >= CPU_SETSIZE) {
        errno = EINVAL;
        ok = false;
      } else {
        CPU_SET(cpu, &set);
      }
    }
    ok = ok && ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
  if (ok) {
    if (o.search_path) {
      ::execvpe(argv[0], argv, envp);
    } else {
      ::execve(argv[0], argv, envp);
    }
  }
  // Reached only when a step failed or exec returned. _exit skips atexit handlers and stdio
  // flushing inherited from the parent.
  const int e = errno;
  (void)!::write(p.failed[1], &e, sizeof e);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& prefixes,
                                            const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    bool drop = false;
    // An empty prefix drops every entry, and added entries do not replace kept ones of the same
    // name.
    for (const auto& prefix : prefixes) drop = drop || v.starts_with(prefix);
    if (!drop) env.emplace_back(v);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

base::Result<Child> Child::Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return base::Fail("nothing to start");
  const std::string& program = o.argv[0];
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  if (o.env) {
    for (const auto& e : *o.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  // Without env, the child gets environ as it stands at the fork.
  char* const* envp = o.env ? env.data() : environ;

  Plumbing p;
  // Each early return leaves Plumbing's destructor to close whatever was already opened.
  if (::pipe2(p.failed, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (o.pipe_in && ::pipe2(p.in, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (o.pipe_out && ::pipe2(p.out, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe"));
  if (!o.input.empty() && (p.input = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "open", o.input));
  }
  if (!o.log.empty() &&
      (p.log = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0) {
    return base::Fail(base::Error::FromErrno(errno, "open", o.log));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Error::FromErrno(errno, "fork", program));
  if (pid == 0) Exec(o, p, parent, argv.data(), envp);

  Child child;
  child.pid_ = pid;
  // Taking these ends out of Plumbing keeps its destructor from closing what the Child now owns,
  // while the child's ends still close.
  child.in_ = std::exchange(p.in[1], -1);
  child.out_ = std::exchange(p.out[0], -1);
  // Unless this write end closes here, the read below would never see end of file after a
  // successful exec.
  CloseFd(p.failed[1]);
  // The pipe closes unread at a successful exec; otherwise it brings the errno.
  int e = 0;
  ssize_t n;
  while ((n = ::read(p.failed[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  // A full errno means the exec failed, and Wait reaps the child. Zero bytes means exec closed the
  // pipe.
  if (n == static_cast<ssize_t>(sizeof e)) {
    child.Wait();
    return base::Fail(base::Error::FromErrno(e, "cannot start", program));
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::exchange(other.in_, -1)), out_(std::exchange(other.out_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (Running()) Stop();
    Close();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
  }
  return *this;
}

Child::~Child() {
  if (Running()) Stop();
  Close();
}

void Child::Close() {
  CloseFd(in_);
  CloseFd(out_);
}

void Child::CloseIn() { CloseFd(in_); }
void Child::CloseOut() { CloseFd(out_); }

base::Error Child::Write(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "write to", std::to_string(pid_));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> Child::ReadLine(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // The time left is recomputed each round. Once it reaches zero, poll is skipped and the call
    // fails, with the partial line in the message.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return base::Fail("no line within " + std::to_string(limit.count()) + " ms: " + line);
    char c;
    // Reading one byte at a time consumes nothing past the newline.
    const ssize_t n = ::read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("output ended: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Child::Reap() {
  // A Child that was never started or was already reaped reports -1 at once, so AwaitPort treats
  // it as ended.
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  pid_ = -1;
  // A waitpid error also clears pid_ and reports -1.
  return r < 0 ? -1 : StatusOf(status);
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto status = Reap()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return r < 0 ? -1 : StatusOf(status);
}

int Child::Stop(int sig, std::chrono::milliseconds grace) {
  // Closing input first lets a program that ends at end of input stop on its own.
  CloseIn();
  if (pid_ <= 0) return -1;
  Signal(sig);
  if (auto status = WaitFor(grace)) return *status;
  Signal(SIGKILL);
  return Wait();
}

void Child::Abandon() {
  // With the pid forgotten, the destructor neither stops nor waits for it.
  pid_ = -1;
  Close();
}

base::Result<Ran> Run(SpawnOptions options) {
  // Run never writes to that pipe, so a program reading it would never see end of input.
  if (options.pipe_in) return base::Fail("Run gives the program no input pipe");
  options.pipe_out = true;
  auto child = Child::Spawn(options);
  if (!child) return base::Fail(child.error());
  Ran ran;
  char buf[4096];
  // End of file comes once every process holding the write end has closed it. A read error ends
  // the loop with the output gathered so far.
  for (ssize_t n; (n = ::read(child->Out(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    ran.output.append(buf, static_cast<std::size_t>(n));
  }
  child->CloseOut();
  ran.status = child->Wait();
  return ran;
}

}  // namespace testbed

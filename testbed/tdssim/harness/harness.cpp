#include "testbed/tdssim/harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tdssimtest {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("tdssim harness: " + what); }

// Reads one line from fd, waiting at most 30 seconds.
std::string ReadLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char c;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) Fail("no answer from tdssim");
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("tdssim ended: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

// Starts argv with env, its standard input and output piped to the test; reads its address.
void Spawn(std::vector<std::string> argv, std::vector<std::string> env_text, Process& p) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) Fail("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    Fail("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const int rc = posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  p.in = in[1];
  p.out = out[0];
  if (rc != 0) {
    p.pid = -1;
    Fail("cannot start " + argv[0]);
  }
  const std::string line = ReadLine(p.out);
  static const std::regex kAddr(R"re(\{"addr":"127\.0\.0\.1:(\d+)"\})re");
  std::smatch m;
  if (!std::regex_match(line, m, kAddr)) Fail("unexpected first line: " + line);
  p.port = std::stoi(m[1]);
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TDSSIM_PASSWORD=", 16) != 0) env.emplace_back(*e);
  }
  return env;
}

}  // namespace

const char* Program() { return TDSSIM_BIN; }

Process::~Process() {
  if (in >= 0) close(in);
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out >= 0) close(out);
}

std::string Process::Control(const std::string& line) const {
  const std::string text = line + "\n";
  if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("control write");
  return ReadLine(out);
}

std::unique_ptr<Sim> Sim::Start(const mariadbtest::Server& db, const Options& options) {
  std::unique_ptr<Sim> sim(new Sim);
  std::vector<std::string> argv = {TDSSIM_BIN, "-socket", db.Socket(), "-user", db.User(), "-stdin-control"};
  if (options.tls) {
    argv.insert(argv.end(), {"-cert", db.CertsDir() + "/server.pem", "-key", db.CertsDir() + "/server.key"});
  }
  if (options.verbose || std::getenv("TDSSIM_VERBOSE") != nullptr) argv.push_back("-v");
  // The password goes in the environment, not on the command line.
  auto env = Environment();
  env.push_back("TDSSIM_PASSWORD=" + (options.password.empty() ? db.Password() : options.password));
  Spawn(argv, env, sim->p_);
  sim->port_ = sim->p_.port;
  return sim;
}

Sim::~Sim() = default;

void Sim::DropAfterRows(int rows, int count) const {
  const std::string reply = p_.Control("drop-after-rows " + std::to_string(rows) + " " + std::to_string(count));
  if (reply != "ok") Fail("drop-after-rows: " + reply);
}

std::unique_ptr<CutProxy> CutProxy::Start(int target_port) {
  std::unique_ptr<CutProxy> proxy(new CutProxy);
  Spawn({TDSSIM_BIN, "proxy", "-to", "127.0.0.1:" + std::to_string(target_port), "-stdin-control"}, Environment(),
        proxy->p_);
  return proxy;
}

void CutProxy::CutAfterBytes(long n) const {
  const std::string reply = p_.Control("cut-after-bytes " + std::to_string(n));
  if (reply != "ok") Fail("cut-after-bytes: " + reply);
}

}  // namespace tdssimtest

#include "testbed/mariadb/harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace mariadbtest {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("mariadb test bed: " + what); }

// Runs argv to its end with standard output and error captured; returns (exit status, output).
std::pair<int, std::string> Run(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    Fail("cannot start " + argv[0]);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, text};
}

}  // namespace

const char* BedScript() { return MARIADB_BED_SCRIPT; }

std::unique_ptr<Server> Server::Start(const Options& options) {
  std::unique_ptr<Server> s(new Server);
  std::string tmpl = (fs::temp_directory_path() / "mariadbtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) Fail("mkdtemp");
  s->dir_ = tmpl;
  std::vector<std::string> argv = {"/bin/bash", MARIADB_BED_SCRIPT, "start", s->dir_, "-w", std::to_string(getpid()),
                                   "-c", MARIADB_BED_CACHE};
  if (!options.password.empty()) {
    argv.push_back("-p");
    argv.push_back(options.password);
  }
  auto [rc, out] = Run(argv);
  // Lines KEY=VALUE; a password may hold any character but a line break.
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto eq = line.find('='); line.rfind("MARIADB_", 0) == 0 && eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (rc != 0 || values.count("MARIADB_PORT") == 0) Fail("start failed: " + out);
  s->port_ = std::stoi(values["MARIADB_PORT"]);
  s->socket_ = values["MARIADB_SOCKET"];
  s->user_ = values["MARIADB_USER"];
  s->password_ = values["MARIADB_PASSWORD"];
  s->certs_ = values["MARIADB_CERTS"];
  return s;
}

Server::~Server() {
  Run({"/bin/bash", MARIADB_BED_SCRIPT, "stop", dir_});
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Server::Sql(const std::string& statements) const {
  auto [rc, out] = Run({"/bin/bash", MARIADB_BED_SCRIPT, "sql", dir_, statements});
  if (rc != 0) Fail("sql failed: " + out);
  return out;
}

}  // namespace mariadbtest

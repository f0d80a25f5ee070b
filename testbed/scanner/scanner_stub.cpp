#include "scanner_stub.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace scanner {

base::Result<std::unique_ptr<Stub>> Stub::Start() {
  auto stub = std::unique_ptr<Stub>(new Stub());
  char dir[] = "/tmp/scanner.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", dir));
  stub->dir_ = dir;
  stub->record_ = stub->dir_ + "/calls.jsonl";

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(base::Error::FromErrno(errno, "pipe", ""));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string bin = SCANNER_BINARY;
  std::vector<std::string> args = {bin, "-listen", "127.0.0.1:0", "-record", stub->record_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&stub->pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    stub->pid_ = -1;
    return base::Fail(base::Error::FromErrno(rc, "spawn", bin));
  }
  // The first line names the address; the pipe stays open until then.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  constexpr std::string_view kPrefix = "listening ";
  if (!line.starts_with(kPrefix)) return base::Fail("scanner stand-in did not start: " + line);
  stub->address_ = line.substr(kPrefix.size());
  return stub;
}

Stub::~Stub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> Stub::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    const std::string kind = j["method"] == "Handler.PoolRegisitartionHandler" ? "pool " : "volume ";
    calls.push_back(kind + j["name"].get<std::string>() + (j["online"].get<bool>() ? " online" : " offline"));
  }
  return calls;
}

}  // namespace scanner

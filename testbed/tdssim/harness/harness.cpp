/*
 * Runs the tdssim program as a child of the test, either as a simulated server over a test
 * MariaDB's socket or as a proxy in front of a port. Each child is driven through its standard
 * input and output. Spawn takes the port from the first line the child prints, and Control writes
 * one command line and waits for one answer line. Any failure, including a command reply other
 * than "ok", throws std::runtime_error.
 */
#include "testbed/tdssim/harness/harness.h"

#include <cstdlib>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <vector>

namespace tdssimtest {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("tdssim harness: " + what); }

// Each read from the child waits at most this long before failing. This covers both the startup
// address line and every command answer.
constexpr std::chrono::seconds kAnswerLimit{30};

// Starts argv with env, its standard input and output piped to the test; reads its address.
void Spawn(std::vector<std::string> argv, std::vector<std::string> env, Process& p) {
  auto child = testbed::Child::Spawn({.argv = std::move(argv), .env = std::move(env), .pipe_in = true, .pipe_out = true});
  if (!child) Fail(child.error().Text());
  p.child = std::move(*child);
  auto line = p.child.ReadLine(kAnswerLimit);
  if (!line) Fail("tdssim did not start: " + line.error().Text());
  static const std::regex kAddr(R"re(\{"addr":"127\.0\.0\.1:(\d+)"\})re");
  std::smatch m;
  if (!std::regex_match(*line, m, kAddr)) Fail("unexpected first line: " + *line);
  p.port = std::stoi(m[1]);
}

std::vector<std::string> Environment() { return testbed::EnvironmentWithout({"TDSSIM_PASSWORD="}); }

}  // namespace

const char* Program() { return TDSSIM_BIN; }

std::string Process::Control(const std::string& line) const {
  if (auto err = child.Write(line + "\n")) Fail("control write: " + err.Text());
  auto reply = child.ReadLine(kAnswerLimit);
  if (!reply) Fail("no answer from tdssim: " + reply.error().Text());
  return *reply;
}

std::unique_ptr<Sim> Sim::Start(const mariadbtest::Server& db, const Options& options) {
  std::unique_ptr<Sim> sim(new Sim);
  std::vector<std::string> argv = {TDSSIM_BIN, "-socket", db.Socket(), "-user", db.User(), "-stdin-control"};
  // Without these files the simulator is started with no certificate, as for a server that offers
  // no encryption.
  if (options.tls) {
    argv.insert(argv.end(), {"-cert", db.CertsDir() + "/server.pem", "-key", db.CertsDir() + "/server.key"});
  }
  if (options.verbose || std::getenv("TDSSIM_VERBOSE") != nullptr) argv.push_back("-v");
  // The password goes in the environment, not on the command line.
  auto env = Environment();
  // An empty options.password falls back to the database's own password.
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

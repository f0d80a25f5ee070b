// testbed/lmqsim/harness.h: starts lmqsim for a test and talks to its control API.
//
//   auto sim = lmqsim::Sim::Start();              // fresh certificates, free ports
//   sim->InstallAgentCerts(root);                 // the agent's fixed files under KIV_ROOT
//   sim->Script("/api/v1/auth/srv/gettoken", {{{"status", 503}, {"count", 2}}});
//   ... exercise the client against sim->Https() ...
//   auto reqs = sim->Requests("/api/v1/auth/srv/gettoken");   // JSON array, in order
//
// Test-only code: failures throw std::runtime_error, which GoogleTest reports as the test's
// failure. The process is stopped and its folder removed when the Sim is destroyed; should
// the test die first, lmqsim stops when its standard input closes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/harness/files.h"
#include "testbed/harness/process.h"

namespace lmqsim {

struct StartOptions {
  std::string client_cn = "kivagent.test";  // subject CN of the client certificate
  bool other_ca = false;      // serve with a certificate that only the second CA signed
  std::string tls_min = "1.2";
  std::string tls_max = "1.3";
  std::vector<std::string> extra_args{};  // more flags for "lmqsim serve"
  std::vector<int> cpus{};  // the processors it runs on; empty: this process's
};

class Sim {
 public:
  static std::unique_ptr<Sim> Start(const StartOptions& options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // host:port of the HTTPS services, of the same services over plain HTTP, of the control API.
  const std::string& Https() const { return https_; }
  const std::string& Http() const { return http_; }
  const std::string& Control() const { return control_; }

  // The folder of the certificates (ca.pem, client.pem, client.key, otherca.pem, ...).
  const std::string& CertsDir() const { return certs_; }
  // A fresh folder for the test, removed with the Sim.
  const std::string& Dir() const { return dir_.Path(); }
  // The server's process (to read its CPU time).
  pid_t Pid() const { return process_.Pid(); }

  // Lays out the agent's fixed certificate files under root, as KIV_ROOT relocates them:
  // etc/ssl/servercerts/{servercert,serverkey}.pem and etc/opt/tolvar/certs/ca.pem.
  void InstallAgentCerts(const std::string& root) const;

  // Requests received, all or those to one path, as a JSON array of records with "path",
  // "headers" (name to list of values), "body", "bodyBase64", "bodySize", "remote", "status",
  // "dropped", ... Bodies over 1 MiB are left out here (ask "/control/requests?full=1").
  nlohmann::json Requests(const std::string& path = "") const;
  // Waits (in real time, at most `limit`) until at least n requests to path were received
  // and answered; returns them.
  nlohmann::json AwaitRequests(const std::string& path, std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Waits (in real time, at most `limit`) until at least n requests to path were received,
  // answered or not (a held one is received and not yet answered); returns them.
  nlohmann::json AwaitReceived(const std::string& path, std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void ClearRequests() const;

  // Scripts the replies of one path: a list of steps {"status", "count", "delayMs", "drop",
  // "body", "html", "contentType", "headers", "hold"}; an empty list removes the script. A step
  // {"hold": name} keeps its request unanswered until OpenGate(name) (or a minute has passed).
  void Script(const std::string& path, const nlohmann::json& steps) const;
  // Opens the named gate: the requests it holds go on, and later ones pass straight through.
  // Reset() and dropping the scripts open every gate and forget them.
  void OpenGate(const std::string& name) const;
  // Token claims: {"now": unix seconds or 0, "authLifetime": s, "refLifetime": s, "omitExp"}.
  void SetTokens(const nlohmann::json& settings) const;
  // The agent configuration returned for fdn (or for any agent).
  void SetConfig(const nlohmann::json& config, const std::string& fdn = "") const;
  // {"legacyCommit": bool, "checkAuth": bool}
  void SetOptions(const nlohmann::json& options) const;
  // {"chunks": [...], "files": [...], "journal": [...], "notices": [...]}
  nlohmann::json State() const;
  void Reset() const;

  // One control call; returns the reply body. Throws unless the reply is 200.
  std::string ControlCall(const std::string& method, const std::string& path,
                          const std::string& body = "") const;

 private:
  Sim() = default;

  testbed::TempDir dir_;     // removed after the process has ended
  testbed::Child process_;
  std::string certs_, https_, http_, control_;
};

// Runs "lmqsim rpc -addr addr method arg" (giving up after 300 s) and returns its standard
// output (the reply as JSON); throws when it exits with a failure.
std::string RpcCall(const std::string& addr, const std::string& method, const std::string& arg_json);
// The same call made from the local address `from`; a failed call gives "error: " and the
// client's message instead of failing the test.
std::string RpcCallFrom(const std::string& from, const std::string& addr, const std::string& method,
                        const std::string& arg_json);

}  // namespace lmqsim

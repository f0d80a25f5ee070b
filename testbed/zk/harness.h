// testbed/zk/harness.h: a private ZooKeeper server (Debian's zookeeper, Java) for tests.
//
//   auto zk = zktest::Ensemble::Start({});                 // TLS only, client certificate needed
//   zk->InstallClientFiles(dir);                           // dir/certs/{rootCAs/SSCert.pem,...}
//   setenv("ZK_URI", zk->Uri().c_str(), 1);
//   zk->Cli({"set /a b"});                                 // the server's own command-line client
//
// The server listens on 127.0.0.1 at a free port, on its secure client port only, with the
// Netty connection factory, key and trust stores made by make-certs.sh from fresh test
// certificates, and ssl.clientAuth=need. Test-only code: failures throw std::runtime_error.
// The server is stopped and its folder removed with the Ensemble, and dies with the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/harness/files.h"
#include "testbed/harness/process.h"

namespace zktest {

struct Options {
  std::string cert = "zk";  // served certificate: "zk" (good), "wrongname", "foreign"
};

// A loopback port that nothing listens on (at the time of the call).
int FreePort();

class Ensemble {
 public:
  static std::unique_ptr<Ensemble> Start(const Options& options);
  ~Ensemble();
  Ensemble(const Ensemble&) = delete;
  Ensemble& operator=(const Ensemble&) = delete;

  int Port() const { return port_; }
  std::string Uri() const { return "localhost:" + std::to_string(port_); }
  const std::string& CertsDir() const { return certs_; }

  // Stops the server (SIGTERM, then waits) and starts it again on the same port and data.
  void Restart();

  // Puts the client's files under dir as the client looks for them: certs/rootCAs/SSCert.pem
  // (the test CA), and, when with_client_cert, certs/servercert.pem and certs/serverkey.pem.
  void InstallClientFiles(const std::string& dir, bool with_client_cert = true) const;

  // Runs the server's command-line client over TLS with the test client certificate: first
  // "addauth digest <digest>" (when not empty), then the commands; returns what it printed,
  // without the lines of its own logging.
  std::string Cli(const std::vector<std::string>& commands, const std::string& digest = "daduzad:tiv9mekr") const;

  // The server's log so far.
  std::string Log() const;

 private:
  Ensemble() = default;
  void Launch();

  testbed::TempDir dir_;  // removed after the server has ended
  testbed::Child server_;
  int port_ = 0;
  std::string certs_, pass_, cert_;
};

}  // namespace zktest

// testbed/tdssim/harness/harness.h: starts tdssim, the TDS 7.4 stand-in for the SQL Server
// of the metadata journal, in front of a test MariaDB (testbed/mariadb).
//
//   auto db = mariadbtest::Server::Start();
//   auto sim = tdssimtest::Sim::Start(*db);        // free port, TLS with db's certificates
//   ... connect to 127.0.0.1:sim->Port() as db->User() / db->Password(), database KIVCore;
//       the server certificate (names 127.0.0.1 and localhost) checks against
//       db->CertsDir() + "/ca.pem" ...
//   sim->DropAfterRows(500);   // the next result of more than 500 rows: cut, connection closed
//
// Test-only code: failures throw std::runtime_error. The process is stopped with the Sim, and
// stops by itself when the test process ends first (its standard input closes).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testbed/harness/process.h"
#include "testbed/mariadb/harness.h"

namespace tdssimtest {

struct Options {
  bool tls = true;      // offer encryption (with the database's server certificate)
  bool verbose = false; // log requests to the test's standard error (also when TDSSIM_VERBOSE is set)
  std::string password; // the login's password; empty: the database user's
};

// A started helper process: its standard input and output are pipes to the test; it stops
// when its standard input closes.
struct Process {
  testbed::Child child;
  int port = 0;  // from its first line {"addr":"127.0.0.1:PORT"}
  // Sends one control line; its one-line answer.
  std::string Control(const std::string& line) const;
};

class Sim {
 public:
  static std::unique_ptr<Sim> Start(const mariadbtest::Server& db, const Options& options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  int Port() const { return port_; }

  // The next `count` results of more than `rows` rows (every one when count is -1) are cut
  // after `rows` rows by closing the connection; rows 0 ends that.
  void DropAfterRows(int rows, int count = 1) const;

 private:
  Sim() = default;

  Process p_;
  int port_ = 0;
};

// "tdssim proxy": a TCP relay to 127.0.0.1:target_port that cuts a connection in the middle of
// a reply, whatever the protocol (a MariaDB connection with TLS, say).
//
//   auto proxy = tdssimtest::CutProxy::Start(db->Port());
//   ... connect to 127.0.0.1:proxy->Port(), prepare ...
//   proxy->CutAfterBytes(20000);   // the next reply is cut after 20,000 bytes
//   ... execute and fetch: the connection is lost mid-page ...
class CutProxy {
 public:
  static std::unique_ptr<CutProxy> Start(int target_port);
  int Port() const { return p_.port; }
  // Of the server's bytes sent from now on, the connection carrying byte n+1 is closed
  // instead; once.
  void CutAfterBytes(long n) const;

 private:
  CutProxy() = default;
  Process p_;
};

// The tdssim program, for tests that start it themselves.
const char* Program();

}  // namespace tdssimtest

// testbed/mariadb/harness.h: a private MariaDB server for tests, with the KIVCore schema and
// fixture (fixture.sql tells its rows).
//
//   auto db = mariadbtest::Server::Start();        // fresh certificates, data folder, free port
//   ... connect to 127.0.0.1:db->Port() as db->User() / db->Password(), TLS with
//       db->CertsDir() + "/ca.pem" (server.pem names 127.0.0.1 and localhost) ...
//   db->Sql("UPDATE core_metadata_journal SET ...");   // as root, in KIVCore
//
// Everything is done by mariadb-bed.sh, which shell tests use directly; the loaded data folder
// is kept in the build tree and copied from there after the first start. Starting still
// takes seconds, so a test binary usually starts one server for a whole suite. Test-only code:
// failures throw std::runtime_error. The server is stopped and its folder removed with the
// Server, and stops by itself when the test process ends first.
#pragma once

#include <memory>
#include <string>

#include "testbed/harness/files.h"

namespace mariadbtest {

struct Options {
  std::string password;  // of the user kivutil; empty: a random one
};

class Server {
 public:
  static std::unique_ptr<Server> Start(const Options& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  // ca.pem, server.pem/.key, client.pem/.key, otherca.pem (a CA that signed nothing here).
  const std::string& CertsDir() const { return certs_; }
  // The superuser's unix socket (user root, no password).
  const std::string& Socket() const { return socket_; }
  const std::string& Dir() const { return dir_.Path(); }

  // Runs statements as root in KIVCore; returns the batch output (tab-separated, with a
  // header line). Throws when the client fails.
  std::string Sql(const std::string& statements) const;

 private:
  Server() = default;

  testbed::TempDir dir_;  // removed after the server has stopped
  std::string certs_, socket_, user_, password_;
  int port_ = 0;
};

// The path of mariadb-bed.sh, for tests that run other programs against the server.
const char* BedScript();

}  // namespace mariadbtest

/*
 * Drives a private MariaDB server through the mariadb-bed.sh script: start, SQL as root, and stop
 * are each one bash run of that script. Start reads the script's KEY=VALUE output to fill in the
 * port, socket, user, password and certificate folder. Sql and the destructor pass the same
 * folder, so the script finds the same server.
 */
#include "testbed/mariadb/harness.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "testbed/harness/process.h"

namespace mariadbtest {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("mariadb test bed: " + what); }

// Runs argv to its end; its exit status and standard output and error.
testbed::Ran Run(std::vector<std::string> argv) {
  auto ran = testbed::Run({.argv = std::move(argv), .err_to_out = true});
  if (!ran) Fail(ran.error().Text());
  return *ran;
}

}  // namespace

const char* BedScript() { return MARIADB_BED_SCRIPT; }

std::unique_ptr<Server> Server::Start(const Options& options) {
  std::unique_ptr<Server> s(new Server);
  auto dir = testbed::TempDir::Make((fs::temp_directory_path() / "mariadbtest-").string());
  if (!dir) Fail(dir.error().Text());
  s->dir_ = std::move(*dir);
  // -w passes this process's id and -c the cache folder for the loaded data.
  std::vector<std::string> argv = {"/bin/bash", MARIADB_BED_SCRIPT, "start", s->Dir(), "-w", std::to_string(getpid()),
                                   "-c", MARIADB_BED_CACHE};
  // With an empty password no -p is sent, leaving the choice to the script.
  if (!options.password.empty()) {
    argv.push_back("-p");
    argv.push_back(options.password);
  }
  auto [rc, out] = Run(argv);
  // Lines KEY=VALUE; a password may hold any character but a line break.
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with MARIADB_ and contain '=' count; the value is everything after the
    // first '=', so "MARIADB_PASSWORD=a=b" gives the password "a=b".
    if (const auto eq = line.find('='); line.rfind("MARIADB_", 0) == 0 && eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // A zero exit without a port line still fails; other missing keys read as empty strings through
  // operator[].
  if (rc != 0 || values.count("MARIADB_PORT") == 0) Fail("start failed: " + out);
  // std::stoi throws std::invalid_argument on a non-numeric port.
  s->port_ = std::stoi(values["MARIADB_PORT"]);
  s->socket_ = values["MARIADB_SOCKET"];
  s->user_ = values["MARIADB_USER"];
  s->password_ = values["MARIADB_PASSWORD"];
  s->certs_ = values["MARIADB_CERTS"];
  return s;
}

Server::~Server() {
  // The folder goes with folder_, once the server has stopped.
  (void)testbed::Run({.argv = {"/bin/bash", MARIADB_BED_SCRIPT, "stop", Dir()}, .err_to_out = true});
}

std::string Server::Sql(const std::string& statements) const {
  auto [rc, out] = Run({"/bin/bash", MARIADB_BED_SCRIPT, "sql", Dir(), statements});
  if (rc != 0) Fail("sql failed: " + out);
  return out;
}

}  // namespace mariadbtest

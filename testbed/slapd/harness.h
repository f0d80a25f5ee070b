// testbed/slapd/harness.h: a private directory server (Debian's slapd) for tests.
//
//   testbed::EnterPrivateNetwork();                   // once, first thing in main()
//   auto dir = slapdtest::Directory::Start({}, slapdtest::ServerTree("localhost", "O=org"));
//   dir->InstallAgentFiles(root, "localhost", "OU=sys.O=org", "TREE");
//   ... run the discovery against 127.0.0.1 ...
//   dir->Searches()   // the base objects searched so far, in order
//
// slapd listens on the fixed ports 636 (LDAPS) and 389 (LDAP with StartTLS), so a test
// process first moves into a network namespace of its own. Certificates are made fresh for
// each directory by make-certs.sh. Test-only code: failures throw std::runtime_error. The
// server is stopped and its folder removed with the Directory, and dies with the test.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/harness/files.h"
#include "testbed/harness/network.h"
#include "testbed/harness/process.h"

namespace slapdtest {

struct Options {
  std::string cert = "ldap";             // served certificate: "ldap" (good), "wrongname", "foreign"
  bool ldaps = true;                     // listen on 636
  bool starttls = true;                  // listen on 389
  std::string name = "kivagent.test";    // the file server's certificate name
};

// LDIF of a tree O=org / OU=sys / CN=<server>, with "kivhost-info" = info_json on the
// object named by holder_dn (one of the three), or on none when holder_dn is empty.
std::string ServerTree(const std::string& server, const std::string& holder_dn, const std::string& info_json);

class Directory {
 public:
  static std::unique_ptr<Directory> Start(const Options& options, const std::string& ldif);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  const std::string& Dir() const { return dir_.Path(); }
  const std::string& CertsDir() const { return certs_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

  // Lays out, under root (as KIV_ROOT relocates them): the directory client's ydq.conf with
  // the three values, the credential tool stand-in answering with this directory's proxy
  // user and password, the test CA in etc/opt/tolvar/certs/ldapca.pem and, when
  // with_server_cert, the file server's certificate and key in etc/ssl/servercerts/.
  void InstallAgentFiles(const std::string& root, const std::string& server, const std::string& context,
                         const std::string& tree, bool with_server_cert = true) const;

  // The base objects of the searches received so far, in order (lower case, as slapd logs).
  std::vector<std::string> Searches() const;
  // The number of bind requests received so far.
  int Binds() const;

 private:
  Directory() = default;
  std::string Log() const;

  testbed::TempDir dir_;  // removed after the server has ended
  testbed::Child server_;
  std::string certs_, user_, password_;
};

// Writes ydq.conf under root with the given text.
void WriteYdqConf(const std::string& root, const std::string& text);

// Puts the credential tool stand-in under root, answering user and password; an empty
// text makes it print nothing for that value.
void InstallCredentialTool(const std::string& root, const std::string& user, const std::string& password);

}  // namespace slapdtest

/*
 * Builds and runs a throwaway OpenLDAP server for a test, and installs the agent's directory
 * client files under a root. Start writes certificates, a slapd.conf and the given LDIF into a
 * temporary folder, loads the data with slapadd while slapd is not yet running, then launches
 * slapd with a stats log and waits for its port. Searches and Binds reread that log on each call,
 * so they count everything since the start. ServerTree produces the three-entry organization, unit
 * and server LDIF.
 */
#include "testbed/slapd/harness.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "testbed/harness/files.h"
#include "testbed/harness/network.h"

namespace slapdtest {
namespace fs = std::filesystem;
namespace {

// Throws the caller's text unchanged, with no prefix.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void Run(const std::vector<std::string>& argv) {
  // search_path lets argv[0] be a bare program name such as slapadd.
  auto ran = testbed::Run({.argv = argv, .search_path = true, .err_to_out = true});
  if (!ran) Fail(ran.error().Text());
  // A nonzero exit fails with the combined output, which carries the tool's own error text.
  if (ran->status != 0) Fail("failed: " + argv[0] + ": " + ran->output);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  if (auto err = testbed::WriteFile(path, text, mode)) Fail(err.Text());
}

// Two random_device draws in unpadded hex, so 0x1a2b3c4d and 0x5e6f7081 give "1a2b3c4d5e6f7081";
// Start uses it as the root password, so each directory gets its own.
std::string RandomText() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd();
  return s.str();
}

}  // namespace

// Emits O=org, OU=sys,O=org and CN=<server>,OU=sys,O=org in parent-first order. Only the entry
// whose DN equals holder_dn gets kivhost-info, so a holder_dn matching none of the three adds it
// nowhere.
std::string ServerTree(const std::string& server, const std::string& holder_dn, const std::string& info_json) {
  const std::string dns[] = {"O=org", "OU=sys,O=org", "CN=" + server + ",OU=sys,O=org"};
  const std::string classes[] = {"organization", "organizationalUnit", "KBPServer"};
  const std::string names[] = {"o: org\n", "ou: sys\n", "cn: " + server + "\n"};
  std::string ldif;
  for (int i = 0; i < 3; ++i) {
    const bool holder = dns[i] == holder_dn;
    // the values of one attribute stay on adjacent lines
    ldif += "dn: " + dns[i] + "\nobjectClass: " + classes[i] + "\n";
    // The O and OU entries need the kivHostInfoHolder class added to carry the info; the KBPServer
    // entry (i == 2) gets the attribute without it.
    if (holder && i < 2) ldif += "objectClass: kivHostInfoHolder\n";
    ldif += names[i];
    if (holder) ldif += "kivhost-info: " + info_json + "\n";
    // A blank line ends each LDIF entry.
    ldif += "\n";
  }
  return ldif;
}

std::unique_ptr<Directory> Directory::Start(const Options& options, const std::string& ldif) {
  std::unique_ptr<Directory> d(new Directory);
  auto dir = testbed::TempDir::Make("/tmp/slapdtest-");
  if (!dir) Fail(dir.error().Text());
  d->dir_ = std::move(*dir);
  d->certs_ = d->dir_.Path() + "/certs";
  // The same DN is written below as rootdn, with rootpw set to the random password, so it can bind
  // without an entry of its own in the data.
  d->user_ = "CN=proxy,O=org";
  d->password_ = RandomText();
  // Certificates are made for options.name; options.cert picks which key pair slapd serves.
  if (auto err = testbed::MakeCerts(SLAPD_MAKE_CERTS, d->certs_, {options.name})) Fail(err.Text());
  fs::create_directories(d->dir_.Path() + "/db");

  const std::string conf = d->dir_.Path() + "/slapd.conf";
  // Mode 0600, because the file holds rootpw in clear text.
  WriteFile(conf, "include /etc/ldap/schema/core.schema\n"
                  "include " SLAPD_SCHEMA "\n"
                  "pidfile " + d->dir_.Path() + "/slapd.pid\n"
                  "modulepath /usr/lib/ldap\n"
                  "moduleload back_mdb\n"
                  "TLSCACertificateFile " + d->certs_ + "/ca.pem\n"
                  "TLSCertificateFile " + d->certs_ + "/" + options.cert + ".pem\n"
                  "TLSCertificateKeyFile " + d->certs_ + "/" + options.cert + ".key\n"
                  "database mdb\n"
                  "suffix \"O=org\"\n"
                  "rootdn \"" + d->user_ + "\"\n"
                  "rootpw " + d->password_ + "\n"
                  "directory " + d->dir_.Path() + "/db\n",
            0600);
  WriteFile(d->dir_.Path() + "/data.ldif", ldif);
  // Loaded offline before slapd starts; -q is slapadd's quick mode.
  Run({"slapadd", "-q", "-f", conf, "-l", d->dir_.Path() + "/data.ldif"});

  std::string urls;
  // One URL per enabled mode, on the standard LDAPS and LDAP ports.
  if (options.ldaps) urls += "ldaps://127.0.0.1:636/ ";
  if (options.starttls) urls += "ldap://127.0.0.1:389/";
  // -d keeps slapd in the foreground with its output in log, and the parent-death signal SIGKILL
  // takes it down with the test process.
  const std::string log = d->dir_.Path() + "/slapd.log";
  // stats level: one line per operation, written before the reply is sent
  auto server = testbed::Child::Spawn({.argv = {"/usr/sbin/slapd", "-f", conf, "-h", urls, "-d", "256"},
                                       .log = log, .parent_death_signal = SIGKILL});
  if (!server) Fail("slapd: " + server.error().Text());
  d->server_ = std::move(*server);
  // Waits on 389 when StartTLS is on, otherwise on 636; on timeout the slapd log is added to the
  // message to show why it did not come up.
  if (auto err = testbed::AwaitPort(options.starttls ? 389 : 636, d->server_, std::chrono::seconds(20))) {
    Fail("slapd " + err.Text() + ": " + testbed::ReadFile(log));
  }
  return d;
}

Directory::~Directory() = default;

void WriteYdqConf(const std::string& root, const std::string& text) {
  WriteFile(root + "/etc/opt/tolvar/ombrelane/conf/ydq.conf", text);
}

// The old credential files are removed first, so an empty user or password leaves that file absent
// rather than stale from an earlier call.
void InstallCredentialTool(const std::string& root, const std::string& user, const std::string& password) {
  const std::string bin = root + "/opt/tolvar/proxymgmt/bin";
  fs::create_directories(bin);
  fs::copy_file(SLAPD_CRED_TOOL, bin + "/cp_retrieve_proxy_cred", fs::copy_options::overwrite_existing);
  fs::remove(bin + "/proxy-username");
  fs::remove(bin + "/proxy-password");
  if (!user.empty()) WriteFile(bin + "/proxy-username", user + "\n", 0600);
  if (!password.empty()) WriteFile(bin + "/proxy-password", password + "\n", 0600);
}

// ldapca.pem is always written; the client certificate and key become the agent's server
// certificate only when with_server_cert is set.
void Directory::InstallAgentFiles(const std::string& root, const std::string& server, const std::string& context,
                                  const std::string& tree, bool with_server_cert) const {
  WriteYdqConf(root, "# directory client configuration\n"
                     "ydq.server-name=" + server + "\n"
                     "ydq.server-context=" + context + "\n"
                     "base.tree-name=" + tree + "\n");
  InstallCredentialTool(root, user_, password_);
  fs::create_directories(root + "/etc/opt/tolvar/certs");
  fs::copy_file(certs_ + "/ca.pem", root + "/etc/opt/tolvar/certs/ldapca.pem", fs::copy_options::overwrite_existing);
  if (with_server_cert) {
    fs::create_directories(root + "/etc/ssl/servercerts");
    fs::copy_file(certs_ + "/client.pem", root + "/etc/ssl/servercerts/servercert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(certs_ + "/client.key", root + "/etc/ssl/servercerts/serverkey.pem",
                  fs::copy_options::overwrite_existing);
  }
}

std::string Directory::Log() const { return testbed::ReadFile(dir_.Path() + "/slapd.log"); }

std::vector<std::string> Directory::Searches() const {
  // Captures the quoted base of each SRCH line in log order; for example, SRCH base="OU=sys,O=org"
  // scope=2 yields OU=sys,O=org.
  static const std::regex kSearch(R"re(SRCH base="([^"]*)")re");
  std::vector<std::string> bases;
  const std::string log = Log();
  for (std::sregex_iterator it(log.begin(), log.end(), kSearch), end; it != end; ++it) bases.push_back((*it)[1]);
  return bases;
}

int Directory::Binds() const {
  // Each match is one logged bind operation; the count covers every bind since slapd started.
  static const std::regex kBind(R"( BIND dn=)");
  const std::string log = Log();
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), kBind), std::sregex_iterator()));
}

}  // namespace slapdtest

#include "testbed/slapd/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace slapdtest {
namespace fs = std::filesystem;
namespace {

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string RandomText() {
  std::random_device rd;
  std::ostringstream s;
  s << std::hex << rd() << rd();
  return s.str();
}

}  // namespace

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

std::string ServerTree(const std::string& server, const std::string& holder_dn, const std::string& info_json) {
  const std::string dns[] = {"O=org", "OU=sys,O=org", "CN=" + server + ",OU=sys,O=org"};
  const std::string classes[] = {"organization", "organizationalUnit", "KBPServer"};
  const std::string names[] = {"o: org\n", "ou: sys\n", "cn: " + server + "\n"};
  std::string ldif;
  for (int i = 0; i < 3; ++i) {
    const bool holder = dns[i] == holder_dn;
    // the values of one attribute stay on adjacent lines
    ldif += "dn: " + dns[i] + "\nobjectClass: " + classes[i] + "\n";
    if (holder && i < 2) ldif += "objectClass: kivHostInfoHolder\n";
    ldif += names[i];
    if (holder) ldif += "kivhost-info: " + info_json + "\n";
    ldif += "\n";
  }
  return ldif;
}

std::unique_ptr<Directory> Directory::Start(const Options& options, const std::string& ldif) {
  std::unique_ptr<Directory> d(new Directory);
  char tmpl[] = "/tmp/slapdtest-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  d->dir_ = tmpl;
  d->certs_ = d->dir_ + "/certs";
  d->user_ = "CN=proxy,O=org";
  d->password_ = RandomText();
  Run(std::string(SLAPD_MAKE_CERTS) + " " + d->certs_ + " " + options.name + " >/dev/null");
  fs::create_directories(d->dir_ + "/db");

  const std::string conf = d->dir_ + "/slapd.conf";
  WriteFile(conf, "include /etc/ldap/schema/core.schema\n"
                  "include " SLAPD_SCHEMA "\n"
                  "pidfile " + d->dir_ + "/slapd.pid\n"
                  "modulepath /usr/lib/ldap\n"
                  "moduleload back_mdb\n"
                  "TLSCACertificateFile " + d->certs_ + "/ca.pem\n"
                  "TLSCertificateFile " + d->certs_ + "/" + options.cert + ".pem\n"
                  "TLSCertificateKeyFile " + d->certs_ + "/" + options.cert + ".key\n"
                  "database mdb\n"
                  "suffix \"O=org\"\n"
                  "rootdn \"" + d->user_ + "\"\n"
                  "rootpw " + d->password_ + "\n"
                  "directory " + d->dir_ + "/db\n",
            0600);
  WriteFile(d->dir_ + "/data.ldif", ldif);
  Run("slapadd -q -f " + conf + " -l " + d->dir_ + "/data.ldif");

  std::string urls;
  if (options.ldaps) urls += "ldaps://127.0.0.1:636/ ";
  if (options.starttls) urls += "ldap://127.0.0.1:389/";
  const std::string log = d->dir_ + "/slapd.log";
  d->pid_ = ::fork();
  if (d->pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    // stats level: one line per operation, written before the reply is sent
    ::execl("/usr/sbin/slapd", "slapd", "-f", conf.c_str(), "-h", urls.c_str(), "-d", "256", nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const int probe = options.starttls ? 389 : 636;
  while (!Listening(probe)) {
    int status;
    if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      throw std::runtime_error("slapd ended at start: " + ReadFile(log));
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("slapd did not start: " + ReadFile(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return d;
}

Directory::~Directory() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void WriteYdqConf(const std::string& root, const std::string& text) {
  WriteFile(root + "/etc/opt/tolvar/ombrelane/conf/ydq.conf", text);
}

void InstallCredentialTool(const std::string& root, const std::string& user, const std::string& password) {
  const std::string bin = root + "/opt/tolvar/proxymgmt/bin";
  fs::create_directories(bin);
  fs::copy_file(SLAPD_CRED_TOOL, bin + "/cp_retrieve_proxy_cred", fs::copy_options::overwrite_existing);
  fs::remove(bin + "/proxy-username");
  fs::remove(bin + "/proxy-password");
  if (!user.empty()) WriteFile(bin + "/proxy-username", user + "\n", 0600);
  if (!password.empty()) WriteFile(bin + "/proxy-password", password + "\n", 0600);
}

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

std::string Directory::Log() const { return ReadFile(dir_ + "/slapd.log"); }

std::vector<std::string> Directory::Searches() const {
  static const std::regex kSearch(R"re(SRCH base="([^"]*)")re");
  std::vector<std::string> bases;
  const std::string log = Log();
  for (std::sregex_iterator it(log.begin(), log.end(), kSearch), end; it != end; ++it) bases.push_back((*it)[1]);
  return bases;
}

int Directory::Binds() const {
  static const std::regex kBind(R"( BIND dn=)");
  const std::string log = Log();
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), kBind), std::sregex_iterator()));
}

}  // namespace slapdtest

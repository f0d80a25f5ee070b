#include "testbed/zk/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zktest {
namespace fs = std::filesystem;
namespace {

// The jars the server and its client need beyond zookeeper.jar's own class path.
constexpr char kClassPath[] =
    "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:/usr/share/java/netty-resolver.jar:"
    "/usr/share/java/netty-transport-native-unix-common.jar";

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {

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

}  // namespace

std::unique_ptr<Ensemble> Ensemble::Start(const Options& options) {
  std::unique_ptr<Ensemble> e(new Ensemble);
  char tmpl[] = "/tmp/zktest-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  e->dir_ = tmpl;
  e->certs_ = e->dir_ + "/certs";
  e->cert_ = options.cert;
  Run(std::string(ZK_MAKE_CERTS) + " " + e->certs_ + " >/dev/null");
  e->pass_ = ReadFile(e->certs_ + "/store.pass");
  e->port_ = FreePort();
  fs::create_directories(e->dir_ + "/data");
  // tickTime 500: the shortest session the server grants is two ticks, so the client's 1 s
  // session time-out holds. The longest is raised from twenty ticks to a minute, so that the
  // command-line client's session (Cli) outlasts the pauses of a JVM on a loaded machine.
  WriteFile(e->dir_ + "/zoo.cfg",
            "tickTime=500\n"
            "maxSessionTimeout=60000\n"
            "dataDir=" + e->dir_ + "/data\n"
            "secureClientPortAddress=127.0.0.1\n"
            "secureClientPort=" + std::to_string(e->port_) + "\n"
            "admin.enableServer=false\n"
            "serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory\n"
            "ssl.keyStore.location=" + e->certs_ + "/" + options.cert + ".p12\n"
            "ssl.keyStore.password=" + e->pass_ + "\n"
            "ssl.keyStore.type=PKCS12\n"
            "ssl.trustStore.location=" + e->certs_ + "/trust.p12\n"
            "ssl.trustStore.password=" + e->pass_ + "\n"
            "ssl.trustStore.type=PKCS12\n"
            "ssl.clientAuth=need\n");
  e->Launch();
  return e;
}

void Ensemble::Launch() {
  const std::string log = dir_ + "/server.log";
  const std::string conf = dir_ + "/zoo.cfg";
  const std::string cp = std::string(kClassPath) + ":/usr/share/java/slf4j-simple.jar";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::execl("/usr/bin/java", "java", "-XX:TieredStopAtLevel=1", "-Xmx256m", "-cp", cp.c_str(),
            "org.apache.zookeeper.server.ZooKeeperServerMain", conf.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!Listening(port_)) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("zookeeper ended at start: " + Log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("zookeeper did not start: " + Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Ensemble::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status;
  for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::waitpid(pid_, &status, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void Ensemble::Restart() {
  Stop();
  Launch();
}

Ensemble::~Ensemble() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void Ensemble::InstallClientFiles(const std::string& dir, bool with_client_cert) const {
  fs::create_directories(dir + "/certs/rootCAs");
  fs::copy_file(certs_ + "/ca.pem", dir + "/certs/rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
  if (with_client_cert) {
    fs::copy_file(certs_ + "/client.pem", dir + "/certs/servercert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(certs_ + "/client.key", dir + "/certs/serverkey.pem", fs::copy_options::overwrite_existing);
  }
}

std::string Ensemble::Cli(const std::vector<std::string>& commands, const std::string& digest) const {
  std::string script;
  if (!digest.empty()) script += "addauth digest " + digest + "\n";
  for (const auto& c : commands) script += c + "\n";
  script += "quit\n";
  const std::string input = dir_ + "/cli.in";
  WriteFile(input, script);
  // The client checks the server's certificate and name as a Java client does; it is used
  // with the good certificate only.
  const std::string command =
      "java -XX:TieredStopAtLevel=1 -cp " + std::string(kClassPath) +
      " -Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNetty -Dzookeeper.client.secure=true"
      " -Dzookeeper.ssl.keyStore.location=" + certs_ + "/client.p12 -Dzookeeper.ssl.keyStore.password=" + pass_ +
      " -Dzookeeper.ssl.trustStore.location=" + certs_ + "/trust.p12 -Dzookeeper.ssl.trustStore.password=" + pass_ +
      " org.apache.zookeeper.ZooKeeperMain -waitforconnection -timeout 60000 -server " + Uri() + " <" + input +
      " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run the zookeeper client");
  std::string out, line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    line = buf;
    // its own logging and greetings
    if (line.starts_with("SLF4J:") || line.starts_with("Connecting to") || line.starts_with("Welcome to") ||
        line.starts_with("JLine support") || line.starts_with("WATCHER::") || line.starts_with("WatchedEvent") ||
        line == "\n") {
      continue;
    }
    out += line;
  }
  if (::pclose(p) == -1) throw std::runtime_error("zookeeper client failed");
  return out;
}

std::string Ensemble::Log() const { return ReadFile(dir_ + "/server.log"); }

}  // namespace zktest

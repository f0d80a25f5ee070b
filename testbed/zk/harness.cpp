/*
 * Starts one ZooKeeper server for tests, reachable only over TLS with client certificates, in its
 * own temporary folder, and drives the server's command-line client against it. Start makes the
 * folder and certificates, reads the store password, picks a port and writes zoo.cfg. Launch then
 * spawns the Java server and waits for the port to answer. Restart and the destructor stop the
 * server with SIGTERM. Cli writes a script into the folder and runs the client against Uri().
 * Every failure becomes a std::runtime_error through Fail.
 */
#include "testbed/zk/harness.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "testbed/harness/files.h"
#include "testbed/harness/network.h"

namespace zktest {
namespace fs = std::filesystem;
namespace {

// The jars the server and its client need beyond zookeeper.jar's own class path.
constexpr char kClassPath[] =
    "/usr/share/java/zookeeper.jar:/usr/share/java/netty-codec.jar:/usr/share/java/netty-resolver.jar:"
    "/usr/share/java/netty-transport-native-unix-common.jar";

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void WriteFile(const std::string& path, const std::string& text) {
  // The helper's result is truthy only on failure; its text becomes the exception message.
  if (auto err = testbed::WriteFile(path, text)) Fail(err.Text());
}

}  // namespace

int FreePort() {
  auto port = testbed::FreePort();
  if (!port) Fail("no free port: " + port.error().Text());
  return *port;
}

std::unique_ptr<Ensemble> Ensemble::Start(const Options& options) {
  // The constructor is private, so std::make_unique cannot reach it; plain new is used instead.
  std::unique_ptr<Ensemble> e(new Ensemble);
  auto dir = testbed::TempDir::Make("/tmp/zktest-");
  if (!dir) Fail(dir.error().Text());
  e->dir_ = std::move(*dir);
  e->certs_ = e->dir_.Path() + "/certs";
  e->cert_ = options.cert;
  // The certificates must exist before the config is written, because zoo.cfg names the .p12
  // stores under certs_ and the password read next.
  if (auto err = testbed::MakeCerts(ZK_MAKE_CERTS, e->certs_)) Fail(err.Text());
  e->pass_ = testbed::ReadFile(e->certs_ + "/store.pass");
  // The port is free only when it is checked, and the server binds it later; if another process
  // takes it first, Launch fails in AwaitPort.
  e->port_ = FreePort();
  // The data folder sits inside dir_, so Restart keeps it and the folder is removed together with
  // the Ensemble.
  fs::create_directories(e->dir_.Path() + "/data");
  // tickTime 500: the shortest session the server grants is two ticks, so the client's 1 s
  // session time-out holds. The longest is raised from twenty ticks to a minute, so that the
  // command-line client's session (Cli) outlasts the pauses of a JVM on a loaded machine.
  WriteFile(e->dir_.Path() + "/zoo.cfg",
            "tickTime=500\n"
            "maxSessionTimeout=60000\n"
            "dataDir=" + e->dir_.Path() + "/data\n"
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
  const std::string cp = std::string(kClassPath) + ":/usr/share/java/slf4j-simple.jar";
  // The server writes its output to server.log, which Log reads back; SIGKILL on the parent's
  // death keeps a crashed test from leaving the server running.
  auto server = testbed::Child::Spawn(
      {.argv = {"/usr/bin/java", "-XX:TieredStopAtLevel=1", "-Xmx256m", "-cp", cp,
                "org.apache.zookeeper.server.ZooKeeperServerMain", dir_.Path() + "/zoo.cfg"},
       .log = dir_.Path() + "/server.log", .parent_death_signal = SIGKILL});
  if (!server) Fail("zookeeper: " + server.error().Text());
  server_ = std::move(*server);
  // The error message includes the whole server log so far, so that a failed start can be
  // diagnosed.
  if (auto err = testbed::AwaitPort(port_, server_, std::chrono::seconds(60))) Fail("zookeeper " + err.Text() + ": " + Log());
}

void Ensemble::Restart() {
  // The old server must be stopped first, because the new one binds the same port_ and uses the
  // same data folder.
  server_.Stop(SIGTERM, std::chrono::seconds(10));
  Launch();
}

Ensemble::~Ensemble() { server_.Stop(SIGTERM, std::chrono::seconds(10)); }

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
  // The addauth line comes before the commands, so that they all run with that identity.
  if (!digest.empty()) script += "addauth digest " + digest + "\n";
  for (const auto& c : commands) script += c + "\n";
  script += "quit\n";
  // Each call overwrites the same cli.in, so calls to Cli on one Ensemble must not overlap.
  const std::string input = dir_.Path() + "/cli.in";
  WriteFile(input, script);
  // The client checks the server's certificate and name as a Java client does; it is used
  // with the good certificate only.
  auto ran = testbed::Run(
      {.argv = {"/usr/bin/java", "-XX:TieredStopAtLevel=1", "-cp", kClassPath,
                "-Dzookeeper.clientCnxnSocket=org.apache.zookeeper.ClientCnxnSocketNetty",
                "-Dzookeeper.client.secure=true", "-Dzookeeper.ssl.keyStore.location=" + certs_ + "/client.p12",
                "-Dzookeeper.ssl.keyStore.password=" + pass_,
                "-Dzookeeper.ssl.trustStore.location=" + certs_ + "/trust.p12",
                "-Dzookeeper.ssl.trustStore.password=" + pass_, "org.apache.zookeeper.ZooKeeperMain",
                "-waitforconnection", "-timeout", "60000", "-server", Uri()},
       .input = input, .err_to_out = true});
  if (!ran) Fail("cannot run the zookeeper client: " + ran.error().Text());
  std::string out;
  std::istringstream lines(ran->output);
  // Output such as "Welcome to ZooKeeper!\nfoo\n\n" comes back as "foo\n", because greeting,
  // logging and watcher lines and blank lines are dropped.
  for (std::string line; std::getline(lines, line);) {
    // its own logging and greetings
    if (line.starts_with("SLF4J:") || line.starts_with("Connecting to") || line.starts_with("Welcome to") ||
        line.starts_with("JLine support") || line.starts_with("WATCHER::") || line.starts_with("WatchedEvent") ||
        line.empty()) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

std::string Ensemble::Log() const { return testbed::ReadFile(dir_.Path() + "/server.log"); }

}  // namespace zktest

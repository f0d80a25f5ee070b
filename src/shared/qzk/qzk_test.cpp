// The ZooKeeper log-level source against Debian's own ZooKeeper server, over TLS with client
// certificates (testbed/zk).
#include "shared/qzk/qzk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <mutex>
#include <thread>
#include <vector>

#include <zookeeper/zookeeper.h>

#include "shared/qlog/qlog.h"
#include "shared/qzk/session.h"
#include "testbed/zk/harness.h"

namespace qzk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A clock whose sleeps return at once and are written down.
class RecordingClock final : public base::Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    std::lock_guard lock(mu_);
    if (deadline > now_) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      now_ = deadline;
    }
    return false;
  }
  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Each test runs in a folder of its own, where the client looks for certs/.
class QzkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qzktest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    ::setenv("KIV_ROOT", (dir_ + "/root").c_str(), 1);  // no fixed certificate folder
    ::unsetenv("KIV_ZK_DIGEST");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    ::unsetenv("ZK_URI");
    ::unsetenv("KIV_ROOT");
  }

  static Options Quick(base::Clock* clock) {
    Options o;
    o.clock = clock;
    // A bound only: a server's first TLS handshake is slow while its JVM warms up, and slower
    // still on a loaded machine or under a sanitizer.
    o.connect_wait = 60s;
    o.backoff_min = 50ms;
    o.backoff_max = 200ms;
    return o;
  }

  std::string dir_;
  fs::path old_cwd_;
};

TEST_F(QzkTest, FreshEnsembleGetsTheTreeWithTheDigestAclAndKeepsWhatExists) {
  auto zk = zktest::Ensemble::Start({});
  zk->InstallClientFiles(dir_);
  ::setenv("ZK_URI", zk->Uri().c_str(), 1);
  RecordingClock clock;
  {
    Client client(Quick(&clock));
    ASSERT_FALSE(client.InitQZK()) << zk->Log();
    EXPECT_FALSE(client.InitQZK());  // connected: nothing more to do
  }
  // The server's own client, with the credentials: every node's ACL, then two nodes' data.
  std::vector<std::string> commands;
  for (const auto& [path, data] : Nodes()) commands.push_back("getAcl " + path);
  commands.push_back(std::string("get ") + kLogLevelNode);
  commands.push_back("get /dravelinor/kiv/config/recovery");
  const std::string shown = zk->Cli(commands);
  std::printf("getAcl of the eight nodes, then get loglevel and recovery:\n%s", shown.c_str());
  const std::string acl = "'digest,'daduzad:lhhnlRYkni6LJQPt7N7KWhRuo5o=\n: cdrwa\n";
  std::string expected;
  for (std::size_t i = 0; i < Nodes().size(); ++i) expected += acl;
  EXPECT_EQ(shown, expected + "error\n");  // recovery's data is empty: nothing is printed for it
  // Without the credentials the server refuses to read.
  EXPECT_THAT(zk->Cli({std::string("get ") + kLogLevelNode}, ""), HasSubstr("Insufficient permission"));

  // A second start leaves what it finds (changed data stays) and makes what is missing.
  zk->Cli({std::string("set ") + kLogLevelNode + " warn", "delete /dravelinor/kiv/config/mediavolume/servername"});
  Client again(Quick(&clock));
  ASSERT_FALSE(again.InitQZK());
  EXPECT_EQ(zk->Cli({std::string("get ") + kLogLevelNode, "getAcl /dravelinor/kiv/config/mediavolume/servername"}),
            "warn\n" + acl);
}

TEST_F(QzkTest, NodesMadeByOthersAreLeftAsTheyAre) {
  auto zk = zktest::Ensemble::Start({});
  zk->InstallClientFiles(dir_);
  ::setenv("ZK_URI", zk->Uri().c_str(), 1);
  zk->Cli({"create /dravelinor", "create /dravelinor/kiv", "create /dravelinor/kiv/config",
           std::string("create ") + kLogLevelNode + " info"},
          "");
  RecordingClock clock;
  Client client(Quick(&clock));
  ASSERT_FALSE(client.InitQZK());
  EXPECT_EQ(zk->Cli({std::string("getAcl ") + kLogLevelNode, std::string("get ") + kLogLevelNode,
                     "getAcl /dravelinor/kiv/config/recovery"}),
            "'world,'anyone\n: cdrwa\ninfo\n'digest,'daduzad:lhhnlRYkni6LJQPt7N7KWhRuo5o=\n: cdrwa\n");
  auto watch = client.GetLogLevelW();
  ASSERT_TRUE(watch) << watch.error().Text();
  EXPECT_EQ(watch->level, "info");
}
// Connections, and how those that must fail do: each row on an ensemble of its own.
struct ConnectCase {
  const char* name;
  const char* served;      // the ensemble's certificate; with "none" nothing listens on the port
                           // and with "silent" a peer takes the connection and never answers
  const char* uri_host;    // how ZK_URI names it ("" leaves ZK_URI empty)
  bool client_cert;        // the client's own certificate files are in place
  const char* client_key;  // which key pair the client presents ("client", or "otherca")
  const char* error;       // what the error says; "" for success
};

const ConnectCase kConnectCases[] = {
    {"good, by name", "zk", "localhost", true, "client", ""},
    {"good, by address", "zk", "127.0.0.1", true, "client", ""},
    {"empty ZK_URI", "zk", "", true, "client", "ErrConfigReadFailed: Invalid ZK details"},
    {"unreachable ensemble", "none", "localhost", true, "client", "Connection refused"},
    {"silent peer", "silent", "localhost", true, "client", "no answer to the handshake"},
    {"no client certificate", "zk", "localhost", false, "client", "Failed to load client certificate"},
    {"client certificate of another CA", "zk", "localhost", true, "otherca", "alert certificate unknown"},
    {"server certificate of another CA", "foreign", "localhost", true, "client",
     "certificate verify failed: unable to get local issuer certificate"},
    {"wrong host name", "wrongname", "localhost", true, "client", "certificate verify failed: hostname mismatch"},
    {"address not in the certificate", "wrongname", "127.0.0.1", true, "client",
     "certificate verify failed: IP address mismatch"},
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

class QzkConnectTest : public QzkTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(QzkConnectTest, Connects) {
  const ConnectCase& c = GetParam();
  const std::string served = c.served;
  // the ensemble also makes the row's certificates
  auto zk = zktest::Ensemble::Start({served == "none" || served == "silent" ? "zk" : served});
  zk->InstallClientFiles(dir_, c.client_cert);
  if (std::string(c.client_key) != "client") {
    fs::copy_file(zk->CertsDir() + "/" + c.client_key + ".pem", dir_ + "/certs/servercert.pem",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(zk->CertsDir() + "/" + c.client_key + ".key", dir_ + "/certs/serverkey.pem",
                  fs::copy_options::overwrite_existing);
  }
  int port = zk->Port();
  int silent = -1;
  if (served == "none") port = zktest::FreePort();
  if (served == "silent") {
    // listens, so connections complete in the kernel, and never accepts or answers
    silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  const std::string uri = *c.uri_host == '\0' ? "" : std::string(c.uri_host) + ":" + std::to_string(port);
  ::setenv("ZK_URI", uri.c_str(), 1);

  RecordingClock clock;
  Options options = Quick(&clock);
  if (*c.error != '\0') options.connect_wait = 1s;  // each failed try waits this long
  base::Error err = Client(options).InitQZK();
  if (silent >= 0) ::close(silent);
  std::printf("%-34s -> %s\n", c.name, err.Text().c_str());
  if (*c.error == '\0') {
    EXPECT_FALSE(err) << err.Text();
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr(c.error));
  if (uri.empty()) {
    EXPECT_TRUE(clock.Sleeps().empty());  // no try at all
  } else {
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::milliseconds>{3000ms, 3000ms}));  // three tries, 3 s apart
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QzkConnectTest, ::testing::ValuesIn(kConnectCases),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(QzkTest, WatchFollowsChangesAndHoldsTheLastLevelWhileTheNodeIsGone) {
  auto zk = zktest::Ensemble::Start({});
  zk->InstallClientFiles(dir_);
  ::setenv("ZK_URI", zk->Uri().c_str(), 1);
  std::mutex mu;
  std::vector<std::string> reports;
  Client client(Quick(&base::Clock::Real()));
  auto watch = client.GetLogLevelW([&](const base::Error& err, std::chrono::milliseconds) {
    std::lock_guard lock(mu);
    reports.push_back(err.Text());
  });
  ASSERT_TRUE(watch) << watch.error().Text();
  EXPECT_EQ(watch->level, "error");

  zk->Cli({std::string("set ") + kLogLevelNode + " debug"});
  EXPECT_EQ(watch->updates->Recv(), "debug");

  // Deleted: the re-read fails and is retried; nothing is handed on meanwhile.
  zk->Cli({std::string("delete ") + kLogLevelNode});
  for (const auto limit = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < limit;) {
    {
      std::lock_guard lock(mu);
      if (reports.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_THAT(reports[0], HasSubstr("no node"));
  }
  std::string none;
  EXPECT_EQ(watch->updates->TryRecv(none), base::RecvStatus::kEmpty);

  // Back again: followed again.
  zk->Cli({std::string("create ") + kLogLevelNode + " info digest:daduzad:lhhnlRYkni6LJQPt7N7KWhRuo5o=:cdrwa"});
  EXPECT_EQ(watch->updates->Recv(), "info");
}

// Sets a node's data through a session of its own, so that the time from the change to its
// effect can be measured (the server's command-line client spends seconds starting up).
class Setter {
 public:
  Setter(const std::string& uri, const std::string& certs) {
    const std::string files = certs + "/ca.pem," + certs + "/client.pem," + certs + "/client.key";
    zh_ = zookeeper_init_ssl2(uri.c_str(), files.c_str(), nullptr, 5000, nullptr, nullptr, ZOO_NO_LOG_CLIENTENV,
                              [](const char*) {});
    const auto limit = std::chrono::steady_clock::now() + 60s;  // as long as the client's own bound
    while (zoo_state(zh_) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    const std::string digest = "daduzad:tiv9mekr";
    zoo_add_auth(zh_, "digest", digest.data(), static_cast<int>(digest.size()), nullptr, nullptr);
  }
  ~Setter() { zookeeper_close(zh_); }
  int Set(const std::string& path, const std::string& data) {
    return zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }

 private:
  zhandle_t* zh_;
};

// The logging facade started without a level, as the utility starts it: the level comes from
// the node and follows it, across a restart of the server.
TEST_F(QzkTest, FacadeTakesItsLevelFromTheNodeAndFollowsIt) {
  auto zk = zktest::Ensemble::Start({});
  zk->InstallClientFiles(dir_);
  ::setenv("ZK_URI", zk->Uri().c_str(), 1);
  qlog::QlogInit({});
  EXPECT_EQ(qlog::GetLevel(), qlog::kError);

  // How long a change takes to reach the facade is printed, not asserted.
  const auto follows = [&](const std::string& text, int level) {
    Setter setter(zk->Uri(), zk->CertsDir());
    const auto set = std::chrono::steady_clock::now();
    ASSERT_EQ(setter.Set(kLogLevelNode, text), ZOK);
    while (qlog::GetLevel() != level && std::chrono::steady_clock::now() - set < 30s) std::this_thread::sleep_for(1ms);
    std::printf("level %s reached the facade %.1f ms after the change was sent\n", text.c_str(),
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - set).count());
    EXPECT_EQ(qlog::GetLevel(), level) << text;
  };
  follows("debug", qlog::kDebug);
  follows("warn", qlog::kWarning);
  zk->Restart();
  follows("info", qlog::kInfo);
}

TEST_F(QzkTest, OtherDigestCredentialsComeFromTheEnvironment) {
  auto zk = zktest::Ensemble::Start({});
  zk->InstallClientFiles(dir_);
  ::setenv("ZK_URI", zk->Uri().c_str(), 1);
  ::setenv("KIV_ZK_DIGEST", "ops:s3cret-pass", 1);
  RecordingClock clock;
  {
    Client client(Quick(&clock));
    ASSERT_FALSE(client.InitQZK());
  }
  EXPECT_EQ(zk->Cli({std::string("getAcl ") + kLogLevelNode}, "ops:s3cret-pass"),
            "'digest,'" + internal::DigestId("ops:s3cret-pass") + "\n: cdrwa\n");
  EXPECT_THAT(zk->Cli({std::string("get ") + kLogLevelNode}), HasSubstr("Insufficient permission"));

  ::setenv("KIV_ZK_DIGEST", "no-colon-here", 1);
  Client client(Quick(&clock));
  base::Error err = client.InitQZK();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrConfigReadFailed: Invalid ZK digest credentials");  // the value is not shown
}

TEST_F(QzkTest, CertificatesUnderTheWorkingFolderComeFirst) {
  ::setenv("KIV_ROOT", (dir_ + "/root").c_str(), 1);
  const std::string fixed = dir_ + "/root/etc/opt/tolvar/kiv/certs";
  fs::create_directories(fixed + "/rootCAs");
  for (const char* f : {"rootCAs/SSCert.pem", "servercert.pem"}) std::ofstream(fixed + "/" + f) << "x";
  fs::create_directories(dir_ + "/certs");
  std::ofstream(dir_ + "/certs/servercert.pem") << "x";
  const internal::TlsFiles files = initTLS();
  EXPECT_EQ(files.root_ca, fixed + "/rootCAs/SSCert.pem");  // only the fixed one exists
  EXPECT_EQ(files.cert, "certs/servercert.pem");            // both exist: the relative one
  EXPECT_EQ(files.key, "certs/serverkey.pem");              // neither: the relative one
}

}  // namespace
}  // namespace qzk

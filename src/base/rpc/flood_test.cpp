// The RPC listener under floods, and the owner of a loopback peer.
//
// Floods run only inside a private network namespace (ctest runs them with unshare -n and
// RPC_NETNS=1), against loopback, with bounded counts. Each flood comes from a child process
// that opens its connections, sends its bytes and holds them; afterwards Go's own client must
// be served, and the server's threads, descriptors and resident memory must be back where
// they started.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/rpc/conn.h"
#include "base/rpc/http.h"
#include "base/rpc/peer_uid.h"
#include "base/rpc/records.h"
#include "base/rpc/server.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizer's own memory makes resident sizes meaningless
#else
constexpr bool kSanitized = false;
#endif

long StatusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}
long Threads() { return StatusField("Threads"); }
long RssKiB() { return StatusField("VmRSS"); }
long OpenFds() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

std::string RunGo(const std::string& args) {
  std::string out;
  std::string cmd = std::string(KIV_GOPEER) + " " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (int rc = ::pclose(p); rc != 0) out = "exit " + std::to_string(rc) + ": " + out;
  }
  return out;
}

// Forks a child that opens `conns` connections to 127.0.0.1:port, sends `payload` on each,
// holds them for `hold` and exits. Only system calls run in the child.
pid_t StartFlood(int port, int conns, const std::string& payload, std::chrono::milliseconds hold, const rlimit& files) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(30);  // a bound on the child, whatever happens
  ::setrlimit(RLIMIT_NOFILE, &files);  // the server's low limit is not the child's
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < conns; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  const timespec ts{static_cast<time_t>(hold.count() / 1000), static_cast<long>(hold.count() % 1000) * 1000000};
  ::nanosleep(&ts, nullptr);
  ::_exit(0);
}

struct FloodServer {
  rpc::Router router;
  rpc::Server rpc;
  rpc::HttpServer http{router};
  int port = 0;
  std::thread serve;
  base::Error ended;

  FloodServer() {
    EXPECT_FALSE((rpc.Register<rpc::StopInfo, bool>("Handler.StopRunHandler", [](const rpc::StopInfo&, bool& ok) -> base::Error {
      ok = true;
      return {};
    })));
    rpc.SetLimits({.idle = 300ms, .max_partial_bytes = 16 << 20});
    rpc.HandleHTTP(router);
    http.SetLimits({.max_conns = 64, .head = 300ms, .log = {}});
    auto p = http.Listen("127.0.0.1:0");
    EXPECT_TRUE(p.has_value());
    port = p.value_or(0);
    serve = std::thread([this] { ended = http.Serve(); });
  }
  ~FloodServer() {
    rpc.Shutdown();
    http.Shutdown();
    serve.join();
  }
  // Go's client: CONNECT, then the job-control call StopRunHandler.
  bool Answers() { return RunGo("rpc-stop 127.0.0.1:" + std::to_string(port)) == "true\n"; }
};

struct FloodCase {
  const char* name;
  int conns;
  std::string payload;
  long open_files;  // >0: the soft open-file limit, above the baseline, during the flood
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// The gob length prefix of an 8 MiB message, and a few of its bytes.
std::string EightMiBPrefix() {
  std::string s = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  s += std::string("\xFC\x00\x80\x00\x00", 5);
  s += std::string(1000, 'x');
  return s;
}

class Flood : public ::testing::TestWithParam<FloodCase> {
 protected:
  void SetUp() override {
    if (std::getenv("RPC_NETNS") == nullptr) GTEST_SKIP() << "floods run in a private network namespace";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};

struct Peaks {
  long threads = 0, rss = 0;
};

// One flood of case `c` against srv; returns the peaks seen while it lasted.
Peaks RunFlood(FloodServer& srv, const FloodCase& c, long fds0) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (c.open_files > 0) {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(fds0 + c.open_files);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  Peaks peaks;
  const pid_t child = StartFlood(srv.port, c.conns, c.payload, 1500ms, saved);
  EXPECT_GT(child, 0);
  int status = 0;
  // Until the flood is over (the child's alarm bounds it): connections still coming would
  // start threads after the counts have settled.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (child > 0 && ::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < limit) {
    peaks.threads = std::max(peaks.threads, Threads());
    peaks.rss = std::max(peaks.rss, RssKiB());
    std::this_thread::sleep_for(10ms);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return peaks;
}

TEST_P(Flood, ServiceAnswersAfterwardsAndGivesEverythingBack) {
  const FloodCase& c = GetParam();
  // The sanitizers' runtime checks (UBSan's object-type check among them) probe memory through
  // a pipe of their own; with every descriptor taken they report objects that are sound.
  if (kSanitized && c.open_files > 0) GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
  FloodServer srv;
  // A first round warms up the allocator (its per-thread caches stay); the second is measured.
  auto settle = [&](long threads, long fds) {
    // Bounded wait for the deadlines to end what a flood left; a loaded or sanitized run may
    // need a while for the last connection thread to go.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while ((Threads() != threads || OpenFds() != fds) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
  };
  // Counted before the first call: right after it, its connection's thread may still be on
  // its way out, and a count that includes it is never reached again.
  const long threads_idle = Threads(), fds_idle = OpenFds();
  ASSERT_TRUE(srv.Answers());
  settle(threads_idle, fds_idle);
  RunFlood(srv, c, fds_idle);
  settle(threads_idle, fds_idle);
  ASSERT_TRUE(srv.Answers()) << "the listener ended: " << srv.ended.Text();
  settle(threads_idle, fds_idle);
  ::malloc_trim(0);
  const long threads0 = Threads(), fds0 = OpenFds(), rss0 = RssKiB();

  const Peaks peaks = RunFlood(srv, c, fds0);
  settle(threads0, fds0);
  EXPECT_TRUE(srv.Answers()) << "the listener ended: " << srv.ended.Text();
  settle(threads0, fds0);
  ::malloc_trim(0);
  EXPECT_EQ(Threads(), threads0);
  EXPECT_EQ(OpenFds(), fds0);
  EXPECT_EQ(srv.rpc.PartialBytes(), 0u);
  // Resident memory: the partial-message budget (16 MiB) and the connection cap bound the
  // peak; afterwards it is back to the start, give or take a page or two.
  if (!kSanitized) {
    EXPECT_LT(peaks.rss - rss0, 64 << 10) << "KiB";
    EXPECT_LT(RssKiB() - rss0, 1 << 10) << "KiB";
  }
  // At most the cap of connection threads, and a call thread or two.
  EXPECT_LE(peaks.threads - threads0, 64 + 4);
  std::printf("%s: %d connections; peak +%ld threads, +%ld KiB resident; after: %+ld threads, %+ld fds, %+ld KiB\n",
              c.name, c.conns, peaks.threads - threads0, peaks.rss - rss0, Threads() - threads0, OpenFds() - fds0,
              RssKiB() - rss0);
}

INSTANTIATE_TEST_SUITE_P(
    Listener, Flood,
    ::testing::Values(
        // Each announces an 8 MiB message and sends 1000 bytes of it.
        FloodCase{"length prefixes", 150, EightMiBPrefix(), 0},
        // Request heads that never end.
        FloodCase{"unfinished heads", 400, "GET /debug/rpc HTTP/1.0\r\nX-Slow: 1", 0},
        // More connections than descriptors: accept fails with EMFILE until they go.
        FloodCase{"no descriptors left", 200, "CONNECT /_goRPC_ HTTP/1.0\n\n", 24}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

// Threads of the user uid, over the whole machine (what RLIMIT_NPROC counts).
long UserThreads(uid_t uid) {
  long n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/status");
    long threads = 0;
    bool mine = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Uid:")) mine = std::stol(line.substr(4)) == static_cast<long>(uid);
      if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
    }
    if (mine) n += threads;
  }
  ::closedir(d);
  return n;
}

// Under a task limit a connection whose thread cannot be made is refused; the process goes on
// and serves the next one. The server runs in a child of its own, as an unprivileged user (a
// task limit does not bind root).
TEST(FloodThreads, RefusedThreadRefusesOneConnectionOnly) {
  if (std::getenv("RPC_NETNS") == nullptr) GTEST_SKIP() << "floods run in a private network namespace";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    rpc::Router router;
    router.HandlePage("/ok", [](const rpc::HttpRequest&) { return rpc::HttpResponse{200, "text/plain", "ok"}; });
    rpc::HttpServer http(router);
    http.SetLimits({.max_conns = 512, .head = 300ms, .log = {}});
    auto port = http.Listen("127.0.0.1:0");
    if (!port) ::_exit(11);
    std::thread serve([&] { (void)http.Serve(); });
    // Room for two connection threads.
    const rlim_t limit = static_cast<rlim_t>(UserThreads(kNobody) + 2);
    const rlimit nproc{limit, limit};
    if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) ::_exit(12);
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
      auto fd = rpc::DialTcp("127.0.0.1:" + std::to_string(*port));
      if (!fd) ::_exit(13);
      (void)rpc::WriteAll(*fd, "GET /ok HTTP/1.0\r\n");  // a head that does not end
      fds.push_back(*fd);
    }
    for (int fd : fds) ::close(fd);
    // Bounded wait for the served ones to time out, then one request must be answered.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::this_thread::sleep_for(50ms);
      auto fd = rpc::DialTcp("127.0.0.1:" + std::to_string(*port));
      if (!fd) continue;
      (void)rpc::WriteAll(*fd, "GET /ok HTTP/1.0\r\n\r\n");
      char buf[256];
      const ssize_t n = ::recv(*fd, buf, sizeof buf, MSG_WAITALL);
      ::close(*fd);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("200 OK") != std::string::npos) {
        http.Shutdown();
        serve.join();
        ::_exit(0);
      }
    }
    ::_exit(14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the server's process ended with signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the owner of a loopback peer ----

struct PeerCase {
  const char* listen;   // the server's address
  const char* connect;  // where the client connects
  uid_t uid;            // the client runs as
};

class PeerUid : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerUid, NamesTheUserOfTheOtherEnd) {
  const PeerCase& c = GetParam();
  auto l = rpc::ListenTcp(c.listen);
  if (!l && std::string(c.connect).starts_with("[")) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Text();
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  const std::string to = std::string(c.connect) + ":" + std::to_string(rpc::LocalPort(*l).value());
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    if (c.uid != 0 && (::setgid(c.uid) != 0 || ::setuid(c.uid) != 0)) ::_exit(3);
    auto fd = rpc::DialTcp(to);
    if (!fd) ::_exit(4);
    char b;
    (void)::recv(*fd, &b, 1, 0);  // until the parent has looked
    ::_exit(0);
  }
  const int conn = ::accept(*l, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  auto uid = rpc::LoopbackPeerUid(conn);
  ::close(conn);
  ::close(*l);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(uid.has_value()) << uid.error().Text();
  EXPECT_EQ(*uid, c.uid);
}

INSTANTIATE_TEST_SUITE_P(Loopback, PeerUid,
                         ::testing::Values(PeerCase{"127.0.0.1:0", "127.0.0.1", 0},
                                           PeerCase{"127.0.0.1:0", "127.0.0.1", 65534},
                                           PeerCase{"[::1]:0", "[::1]", 65534},
                                           PeerCase{":0", "127.0.0.1", 65534},  // IPv4-mapped on a dual socket
                                           PeerCase{":0", "[::1]", 0}));

}  // namespace

/*
 * Drives DebugServer over real loopback sockets. A fixture serves its own ServeMux on a
 * kernel-chosen port from a thread and shuts it down in TearDown; each test sends raw requests and
 * inspects the raw replies. The cases cover routing, take-over, 400 and 404 replies, and Shutdown
 * with a silent connection. They also cover the hiding rules of ShownCommandLine and the loopback
 * bind of "localhost:". A last case floods the server with unfinished heads from a child process,
 * and its thread count must stay capped and return to its baseline.
 */
#include "clients/jex/agents/jobctl/starthttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>
#include <string>
#include <thread>

namespace agents {
namespace {

// Sends `request` over loopback and returns the whole reply.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns a marker string instead of failing, so the caller's find or comparison fails visibly.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  // Reads until the peer closes. The server closes after one reply, and the take-over handler
  // closes too, so this returns the whole reply.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.HandleFunc("/debug/pprof/", [](const HttpRequest&) { return HttpReply{200, "text/plain", "index"}; });
    // Echoes the raw target so the test can check that the query reaches the handler.
    mux_.HandleFunc("/debug/pprof/cmdline", [](const HttpRequest& r) { return HttpReply{200, "text/plain", "cmd " + r.target}; });
    // Sends a fixed greeting followed by the method, which shows the handler got both the request
    // and the socket, then closes the socket it now owns.
    mux_.HandleTakeOver("/_goRPC_", [this](int fd, const HttpRequest& r) {
      const std::string hello = "HTTP/1.0 200 Connected to Go RPC\n\n" + r.method;
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      ++taken_over_;
      ::close(fd);
    });
    // ListenAndServe blocks until Shutdown, and its error is kept for the shutdown test. The loop
    // after it waits until Port is nonzero, which means the socket is bound.
    serving_ = std::thread([this] { ended_ = server_.ListenAndServe(mux_); });
    while (server_.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    // Also runs after a test has called Shutdown itself; by then no acceptor is set and no
    // connection is counted.
    server_.Shutdown();
    serving_.join();
  }

  ServeMux mux_;
  // Port 0 lets the kernel pick a free port, which Port() then reports.
  DebugServer server_{"127.0.0.1:0"};
  std::thread serving_;
  base::Error ended_;
  std::atomic<int> taken_over_{0};
};

TEST_F(DebugServerTest, RoutesPagesAndHandsOverConnections) {
  const int port = server_.Port();
  // Searching for "\r\n\r\nindex" checks that the body comes right after the end of the head.
  EXPECT_NE(Exchange(port, "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nindex"), std::string::npos);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/cmdline?x=1 HTTP/1.1\r\n\r\n").find("cmd /debug/pprof/cmdline?x=1"),
            std::string::npos);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/heap HTTP/1.1\r\n\r\n").find("index"), std::string::npos)
      << "a pattern ending in / serves its subtree";
  // rfind(prefix, 0) == 0 means the reply starts with that status line.
  EXPECT_EQ(Exchange(port, "GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  // The request line has no space, so ParseRequestLine fails.
  EXPECT_EQ(Exchange(port, "garbage\n\n").rfind("HTTP/1.1 400", 0), 0u);
  // The RPC client's CONNECT uses bare line feeds.
  EXPECT_EQ(Exchange(port, "CONNECT /_goRPC_ HTTP/1.0\n\n"), "HTTP/1.0 200 Connected to Go RPC\n\nCONNECT");
  // Exactly one take-over happened; the other requests went to pages or error replies.
  EXPECT_EQ(taken_over_.load(), 1);
}

TEST_F(DebugServerTest, ShutdownDropsSilentConnectionsAndEndsTheListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // connects and never sends a request
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server_.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Must return even though the connection never sends, because Shutdown shuts its read side.
  server_.Shutdown();
  serving_.join();
  // Replaces the joined thread so that TearDown's join has a joinable thread.
  serving_ = std::thread([] {});
  EXPECT_EQ(ended_.Text(), "http: Server closed");
  ::close(fd);
}

TEST(DebugCommandLine, ShowsFlagsAndHidesWhatMayBeSecret) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shown;
  };
  // Each case pairs an argv with the arguments expected after hiding.
  const Case cases[] = {
      {{"/opt/kivagents"}, {"/opt/kivagents"}},
      {{"kivagents", "-njob=4", "-nfile", "60", "-two-pass-migration"}, {"kivagents", "-njob=4", "-nfile", "60", "-two-pass-migration"}},
      {{"kivagents", "-password=hunter2", "--api-token", "abc", "-SecretKey=x"},
       {"kivagents", "-password=<hidden>", "--api-token", "<hidden>", "-SecretKey=<hidden>"}},
      // The agent takes no arguments after its flags: whatever follows is not shown.
      {{"kivagents", "-njob=4", "user:pw@host", "-x"}, {"kivagents", "-njob=4", "<hidden>", "<hidden>"}},
      {{"kivagents", "--", "anything"}, {"kivagents", "--", "<hidden>"}},
      {{"kivagents", "-two-pass-migration", "s3cr3t"}, {"kivagents", "-two-pass-migration", "<hidden>"}},
      // A boolean flag the list does not know is followed by a flag, not by its value.
      {{"kivutil", "-e", "-c", "/etc/kiv.json"}, {"kivutil", "-e", "-c", "/etc/kiv.json"}},
      {{"kivutil", "-password", "-x1"}, {"kivutil", "-password", "<hidden>"}},
  };
  for (const Case& c : cases) {
    std::string want;
    // Builds the expected NUL-separated string, with no NUL after the last argument.
    for (std::size_t i = 0; i < c.shown.size(); ++i) want += (i ? std::string(1, '\0') : "") + c.shown[i];
    // Prints the last argument so a failing case can be told apart from the others.
    EXPECT_EQ(ShownCommandLine(c.argv), want) << c.argv.back();
  }
}

TEST(DebugListener, LocalhostMeansBothLoopbackAddressesOnly) {
  ServeMux mux;
  mux.HandleFunc("/x", [](const HttpRequest&) { return HttpReply{200, "text/plain", "x"}; });
  DebugServer server("localhost:0");
  std::thread serving([&] { (void)server.ListenAndServe(mux); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(Exchange(server.Port(), "GET /x HTTP/1.0\r\n\r\n").find("\r\n\r\nx"), std::string::npos);
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(server.Port()));
  v6.sin6_addr = in6addr_loopback;
  // Checked only if ::1 accepts the connection, since a host may have no IPv6 loopback.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0) {
    const std::string req = "GET /x HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    // MSG_WAITALL waits for the full buffer or for the server's close, so the short reply arrives
    // in one call.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    EXPECT_NE(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("\r\n\r\nx"), std::string::npos);
  }
  ::close(fd);
  server.Shutdown();
  serving.join();
}

// Reads the "Threads:" line of /proc/self/status and returns its count, or -1 if no such line is
// found.
long Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Request heads that never end, more of them than the cap, from another process; in a
// private network namespace (ctest runs it with unshare -n and AGENTS_NETNS=1).
TEST(DebugFlood, UnfinishedHeadsAreCappedAndDropped) {
  // Runs only when the environment marks a private network namespace.
  if (std::getenv("AGENTS_NETNS") == nullptr) GTEST_SKIP() << "floods run in a private network namespace";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts and ends a background thread of its own, so the process's thread
  // count says nothing here; the plain and AddressSanitizer builds count the listener's threads.
  GTEST_SKIP() << "thread counts are not the listener's own under ThreadSanitizer";
#endif
  // Loopback starts down in a new network namespace.
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  ServeMux mux;
  mux.HandleFunc("/x", [](const HttpRequest&) { return HttpReply{200, "text/plain", "x"}; });
  DebugServer server("localhost:0");
  // Sets a 300 ms limit and a count of 32. The checks below expect at most 32 extra threads at the
  // peak, and all of them gone afterwards.
  server.SetLimits(std::chrono::milliseconds(300), 32);
  std::thread serving([&] { (void)server.ListenAndServe(mux); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long threads0 = Threads();
  const int port = server.Port();
  // The flood comes from a forked child, so its sockets add no threads to the count measured in
  // this process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The head has no blank line, so each connection stays in ReadHead until its deadline.
    const char head[] = "GET /x HTTP/1.0\r\nX-Slow: 1";
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // Connections are left open; the sleep keeps them up for a second before _exit closes them
      // all.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
    }
    ::sleep(1);
    ::_exit(0);
  }
  long peak = 0;
  int status = 0;
  // Samples the thread count every 5 ms while the child lives, for at most 500 samples.
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    peak = std::max(peak, Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The connection threads end once their heads time out; a loaded or sanitized run may need
  // a while for the last of them to go.
  for (int i = 0; i < 1500 && Threads() != threads0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flood must not add more threads than the cap given above.
  EXPECT_LE(peak - threads0, 32);
  EXPECT_EQ(Threads(), threads0);
  // The listener must still serve a normal request after the flood.
  EXPECT_NE(Exchange(port, "GET /x HTTP/1.0\r\n\r\n").find("\r\n\r\nx"), std::string::npos);
  std::printf("debug listener: 400 unfinished heads; peak +%ld threads, after %+ld\n", peak - threads0, Threads() - threads0);
  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace agents

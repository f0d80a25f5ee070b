/*
 * Tests the diagnostics listener end to end over real loopback sockets, and the command-line
 * filter as a plain function. The fixture registers its own pages and a take-over route on a
 * private router, starts ListenAndServe on a thread, and spins until Port() is nonzero before a
 * test runs; TearDown shuts the listener down and joins. Exchange sends one request and returns
 * the reply. The remote-peer test needs a private network namespace, where it gives lo a second
 * address so that a connection can come from a non-loopback peer.
 */
#include "base/rpc/debug_listener.h"
#include "base/rpc/loopback_exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace rpc {
namespace {

std::string Exchange(int port, const std::string& request) { return rpc::LoopbackExchange(port, request); }

class DebugListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.HandlePage("/debug/pprof/", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "index"}; });
    router_.HandlePage("/debug/pprof/cmdline",
                       [](const HttpRequest& r) { return HttpResponse{200, "text/plain", "cmd " + r.target}; });
    // The take-over handler owns fd: it writes back the method and whatever bytes followed the
    // head, then closes it; taken_over_ is atomic because this runs on a connection thread.
    router_.HandleTakeover("/_goRPC_", [this](int fd, const HttpRequest& r, std::string rest) {
      const std::string hello = "HTTP/1.0 200 Connected to Go RPC\n\n" + r.method + rest;
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      ++taken_over_;
      ::close(fd);
    });
    // ended_ is written on this thread and read only after join, which orders the two accesses.
    serving_ = std::thread([this] { ended_ = server_.ListenAndServe(router_); });
    while (server_.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.Shutdown();
    serving_.join();
  }

  Router router_;
  // Port 0 lets the system choose a free port, read back through Port().
  DebugListener server_{"127.0.0.1:0"};
  std::thread serving_;
  base::Error ended_;
  std::atomic<int> taken_over_{0};
};

TEST_F(DebugListenerTest, RoutesPagesAndHandsOverConnections) {
  const int port = server_.Port();
  EXPECT_NE(Exchange(port, "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nindex"), std::string::npos);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/cmdline?x=1 HTTP/1.1\r\n\r\n").find("cmd /debug/pprof/cmdline?x=1"),
            std::string::npos);
  // No route is registered for heap; the handler for "/debug/pprof/" answers it.
  EXPECT_NE(Exchange(port, "GET /debug/pprof/heap HTTP/1.1\r\n\r\n").find("index"), std::string::npos)
      << "a pattern ending in / serves its subtree";
  // Neither a page nor a subtree pattern matches, so the reply starts with a 404 status line.
  EXPECT_EQ(Exchange(port, "GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Exchange(port, "garbage\n\n").rfind("HTTP/1.1 400", 0), 0u);
  // The RPC client's CONNECT uses bare line feeds; what follows the head goes to the route.
  EXPECT_EQ(Exchange(port, "CONNECT /_goRPC_ HTTP/1.0\n\n"), "HTTP/1.0 200 Connected to Go RPC\n\nCONNECT");
  EXPECT_EQ(Exchange(port, "CONNECT /_goRPC_ HTTP/1.0\n\nfirst call"),
            "HTTP/1.0 200 Connected to Go RPC\n\nCONNECTfirst call");
  // Both CONNECT requests above reached the take-over route.
  EXPECT_EQ(taken_over_.load(), 2);
}

TEST_F(DebugListenerTest, ShutdownDropsSilentConnectionsAndEndsTheListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // connects and never sends a request
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server_.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Shutdown must not wait for this client's head; join returns only once ListenAndServe has
  // ended.
  server_.Shutdown();
  serving_.join();
  // TearDown calls Shutdown again and joins serving_, so an empty thread replaces the joined one.
  serving_ = std::thread([] {});
  // Ending through Shutdown yields the closed-server text, not an accept error.
  EXPECT_EQ(ended_.Text(), "http: Server closed");
  ::close(fd);
}

TEST(DebugCommandLine, ShowsFlagsAndHidesWhatMayBeSecret) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shown;
  };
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
    // The expected string joins the shown arguments with single NULs; the failure message names
    // the case by its last argument.
    for (std::size_t i = 0; i < c.shown.size(); ++i) want += (i ? std::string(1, '\0') : "") + c.shown[i];
    EXPECT_EQ(ShownCommandLine(c.argv), want) << c.argv.back();
  }
}

TEST(DebugListener, LocalhostMeansBothLoopbackAddressesOnly) {
  Router router;
  router.HandlePage("/x", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "x"}; });
  DebugListener server("localhost:0");
  std::thread serving([&] { (void)server.ListenAndServe(router); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_NE(Exchange(server.Port(), "GET /x HTTP/1.0\r\n\r\n").find("\r\n\r\nx"), std::string::npos);
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(server.Port()));
  v6.sin6_addr = in6addr_loopback;
  // Where the host has no IPv6 loopback the connect fails and that half goes unchecked.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0) {
    const std::string req = "GET /x HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    // MSG_WAITALL waits for the full buffer but returns early once the peer closes.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    EXPECT_NE(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("\r\n\r\nx"), std::string::npos);
  }
  ::close(fd);
  server.Shutdown();
  serving.join();
}

// A peer on another address is refused the pages and logged, but still reaches a take-over
// route (which checks its own peers). In a private network namespace, where lo may carry a
// second address (ctest runs it with unshare -n and RPC_NETNS=1).
TEST(DebugListenerRemote, PagesAreForThisMachineOnly) {
  if (std::getenv("RPC_NETNS") == nullptr) GTEST_SKIP() << "needs a private network namespace";
  // The added address on lo gives the namespace a second local address, which the listener treats
  // as remote.
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 192.0.2.7/32 dev lo"), 0);
  Router router;
  router.HandlePage("/debug/pprof/", [](const HttpRequest&) { return HttpResponse{200, "text/plain", "index"}; });
  router.HandleTakeover("/_goRPC_", [](int fd, const HttpRequest&, std::string) {
    ::send(fd, "taken", 5, MSG_NOSIGNAL);
    ::close(fd);
  });
  std::mutex mu;
  std::vector<std::string> refused;
  // ":0" listens on every interface, so the added address is reached too; the refused callback
  // runs on connection threads, hence the mutex.
  DebugListener server(":0", {}, [&](const std::string& path) {
    std::lock_guard lock(mu);
    refused.push_back(path);
  });
  std::thread serving([&] { (void)server.ListenAndServe(router); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto from_remote = [&](const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in self{}, to{};
    self.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.7", &self.sin_addr);
    ::inet_pton(AF_INET, "192.0.2.7", &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
    std::string reply;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buf[4096];
      // Reads until the server closes, so the reply is complete.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
  };
  // The page is refused to the non-loopback peer with 403.
  EXPECT_EQ(from_remote("GET /debug/pprof/ HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 403 Forbidden", 0), 0u);
  // The take-over route is still reached from the remote address.
  EXPECT_EQ(from_remote("CONNECT /_goRPC_ HTTP/1.0\n\n"), "taken");
  EXPECT_NE(Exchange(server.Port(), "GET /debug/pprof/ HTTP/1.1\r\n\r\n").find("\r\n\r\nindex"), std::string::npos);
  server.Shutdown();
  serving.join();
  std::lock_guard lock(mu);
  // Only the refused page was reported: the take-over connection and the loopback request were
  // not.
  EXPECT_EQ(refused, std::vector<std::string>{"/debug/pprof/"});
}

}  // namespace
}  // namespace rpc

#include "clients/jex/agents/jobctl/starthttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux_.HandleFunc("/debug/pprof/", [](const HttpRequest&) { return HttpReply{200, "text/plain", "index"}; });
    mux_.HandleFunc("/debug/pprof/cmdline", [](const HttpRequest& r) { return HttpReply{200, "text/plain", "cmd " + r.target}; });
    mux_.HandleTakeOver("/_goRPC_", [this](int fd, const HttpRequest& r) {
      const std::string hello = "HTTP/1.0 200 Connected to Go RPC\n\n" + r.method;
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      ++taken_over_;
      ::close(fd);
    });
    serving_ = std::thread([this] { ended_ = server_.ListenAndServe(mux_); });
    while (server_.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_.Shutdown();
    serving_.join();
  }

  ServeMux mux_;
  DebugServer server_{"127.0.0.1:0"};
  std::thread serving_;
  base::Error ended_;
  std::atomic<int> taken_over_{0};
};

TEST_F(DebugServerTest, RoutesPagesAndHandsOverConnections) {
  const int port = server_.Port();
  EXPECT_NE(Exchange(port, "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nindex"), std::string::npos);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/cmdline?x=1 HTTP/1.1\r\n\r\n").find("cmd /debug/pprof/cmdline?x=1"),
            std::string::npos);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/heap HTTP/1.1\r\n\r\n").find("index"), std::string::npos)
      << "a pattern ending in / serves its subtree";
  EXPECT_EQ(Exchange(port, "GET /nothing HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Exchange(port, "garbage\n\n").rfind("HTTP/1.1 400", 0), 0u);
  // The RPC client's CONNECT uses bare line feeds.
  EXPECT_EQ(Exchange(port, "CONNECT /_goRPC_ HTTP/1.0\n\n"), "HTTP/1.0 200 Connected to Go RPC\n\nCONNECT");
  EXPECT_EQ(taken_over_.load(), 1);
}

TEST_F(DebugServerTest, ShutdownDropsSilentConnectionsAndEndsTheListener) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // connects and never sends a request
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server_.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  server_.Shutdown();
  serving_.join();
  serving_ = std::thread([] {});
  EXPECT_EQ(ended_.Text(), "http: Server closed");
  ::close(fd);
}

}  // namespace
}  // namespace agents

// The agent's diagnostics listener under a flood of request heads that never end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/rpc/debug_listener.h"
#include "base/rpc/loopback_exchange.h"

namespace agents {
namespace {

std::string Exchange(int port, const std::string& request) { return rpc::LoopbackExchange(port, request); }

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
  if (std::getenv("AGENTS_NETNS") == nullptr) GTEST_SKIP() << "floods run in a private network namespace";
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts and ends a background thread of its own, so the process's thread
  // count says nothing here; the plain and AddressSanitizer builds count the listener's threads.
  GTEST_SKIP() << "thread counts are not the listener's own under ThreadSanitizer";
#endif
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  rpc::DebugListener server("localhost:0");
  server.SetLimits(std::chrono::milliseconds(300), 32);
  std::thread serving([&] { (void)server.ListenAndServe(rpc::DebugRouter()); });
  while (server.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const long threads0 = Threads();
  const int port = server.Port();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char head[] = "GET /debug/pprof/ HTTP/1.0\r\nX-Slow: 1";
    for (int i = 0; i < 400; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) ::send(fd, head, sizeof head - 1, MSG_NOSIGNAL);
    }
    ::sleep(1);
    ::_exit(0);
  }
  long peak = 0;
  int status = 0;
  // Until the flood is over (its alarm bounds it): connections still coming would start
  // threads after the count below has settled.
  const auto flood_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < flood_limit) {
    peak = std::max(peak, Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The connection threads end once their heads time out; a loaded or sanitized run may need
  // a while for the last of them to go.
  const auto settle_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Threads() != threads0 && std::chrono::steady_clock::now() < settle_limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(peak - threads0, 32);
  EXPECT_EQ(Threads(), threads0);
  EXPECT_NE(Exchange(port, "GET /debug/pprof/ HTTP/1.0\r\n\r\n").find("\r\n\r\n<html>"), std::string::npos);
  std::printf("debug listener: 400 unfinished heads; peak +%ld threads, after %+ld\n", peak - threads0, Threads() - threads0);
  server.Shutdown();
  serving.join();
}

}  // namespace
}  // namespace agents

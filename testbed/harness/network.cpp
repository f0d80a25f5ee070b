/*
 * Gives tests loopback ports for their servers and a way to wait until a started server accepts
 * connections. FreePort binds port 0 so the kernel picks a port, and reads it back. Listening
 * tries one TCP connect, and AwaitPort repeats it every 10 ms while also checking whether the
 * server has ended. EnterPrivateNetwork unshares the network namespace and brings up its loopback
 * interface, which starts down in a new namespace.
 */
#include "testbed/harness/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace testbed {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flags read by SIOCGIFFLAGS are kept and only IFF_UP is added. If that read failed, `up` is
  // already false and the set below is skipped.
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return up;
}

base::Result<int> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Saved before close(), so the reported error is the one from bind or getsockname.
  const int e = errno;
  ::close(fd);
  if (!ok) return base::Fail(base::Error::FromErrno(e, "bind", "127.0.0.1:0"));
  return static_cast<int>(ntohs(a.sin_port));
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

base::Error AwaitPort(int port, Child& server, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Listening(port)) {
    // Checked on each round so that a server that exited is reported at once, not after the whole
    // limit.
    if (auto status = server.Reap()) {
      return base::Error::New("ended at start (exit status " + std::to_string(*status) + ")");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("did not listen on port " + std::to_string(port) + " within " +
                              std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

}  // namespace testbed

/*
 * Socket helpers for rpc. FdSource hands out bytes left over from a handshake, then reads the
 * socket with an optional idle timeout. WriteAll sends until all data is out. DialTcp and
 * ListenTcp resolve with getaddrinfo, try each address in turn and report the last failure under
 * Go-style prefixes such as "dial tcp host:port: ". LocalPort reads back the bound port.
 */
#include "base/rpc/conn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rpc {

// Returns at most n bytes and may return fewer; e.g. with 10 bytes buffered, pos_ at 6 and n = 100
// it returns 4. A 0 from recv means the peer closed.
base::Result<std::size_t> FdSource::Read(void* p, std::size_t n) {
  if (pos_ < buffered_.size()) {
    n = std::min(n, buffered_.size() - pos_);
    std::memcpy(p, buffered_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  for (;;) {
    // A zero idle_ means no timeout. When nothing arrives in time, a busy_ that returns true
    // renews the wait; otherwise the read fails with ETIMEDOUT.
    if (idle_.count() > 0 && !WaitReadable(fd_, idle_)) {
      if (busy_ && busy_()) continue;
      return base::Fail(base::Error::FromErrno(ETIMEDOUT, "read"));
    }
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed on each pass, so an EINTR does not restart the full timeout; the
    // 1 << 30 cap keeps the value within an int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (rc > 0) return true;
    // rc == 0 means poll timed out; the next pass finds no time left and returns false.
    if (rc < 0 && errno != EINTR) return true;  // let the read report it
  }
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE; a partial send
    // continues from where it stopped.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Splits at the last colon, so "[::1]:80" gives host "::1" and port "80", and ":8080" gives an
// empty host. An address with no colon returns false.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = std::string(address.substr(colon + 1));
  return true;
}

namespace {

// Frees the lookup list on every return path.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) freeaddrinfo(list);
  }
};

}  // namespace

base::Result<int> DialTcp(std::string_view address) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Fail(prefix + "missing port in address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo ai;
  // An empty host passes nullptr; without AI_PASSIVE, getaddrinfo then gives the loopback
  // addresses.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai.list); rc != 0) {
    return base::Fail(prefix + "lookup " + host + ": " + gai_strerror(rc));
  }
  base::Error last;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Error::FromErrno(errno, "socket");
      continue;
    }
    int rc;
    do rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = base::Error::FromErrno(errno, "connect");
    ::close(fd);
  }
  // Only the last address's error is reported.
  return base::Fail(prefix + last.Text());
}

base::Result<int> ListenTcp(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Fail(prefix + "missing port in address");
  addrinfo hints{};
  // An empty host asks for the IPv6 wildcard, which also takes IPv4 because IPV6_V6ONLY is turned
  // off below; if that lookup fails, the IPv4 wildcard is tried.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  AddrInfo ai;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &ai.list); rc != 0) {
    // No IPv6 on this machine: every IPv4 interface instead.
    hints.ai_family = AF_INET;
    // The fallback applies only to an empty host, and the error reported is the one from the first
    // lookup.
    if (!host.empty() || getaddrinfo(nullptr, port.c_str(), &hints, &ai.list) != 0) {
      return base::Fail(prefix + gai_strerror(rc));
    }
  }
  base::Error last;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Error::FromErrno(errno, "socket");
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6) {
      int zero = 0;  // both address families on the one socket
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    // A failed listen is also reported under "bind", with its errno.
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    last = base::Error::FromErrno(errno, "bind");
    ::close(fd);
  }
  return base::Fail(prefix + last.Text());
}

// After binding port "0", this gives the port that the kernel chose.
base::Result<int> LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "getsockname"));
  }
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return base::Fail("getsockname: not an IP socket");
}

}  // namespace rpc

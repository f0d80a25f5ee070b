/*
 * Accepts connections within a cap for servers that run one thread per connection. Accept polls
 * every listening socket with a 200 ms timeout and takes connections with accept4. It retries
 * passing errors through Backoff and counts each connection taken in open_ against max_conns.
 * Spawn runs a handler on a detached thread, and Release lowers the count when a connection ends.
 * Stop sets stopped_ and notifies cv_ to wake a Backoff that is sleeping, while a polling Accept
 * notices the flag within one timeout.
 */
#include "base/rpc/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/gofmt.h"
#include "base/rpc/conn.h"

namespace rpc {

Acceptor::Acceptor(std::vector<int> listen_fds, Options options) : fds_(std::move(listen_fds)), opt_(std::move(options)) {}

void Acceptor::Log(const std::string& line) const {
  if (opt_.log) opt_.log(line);
}

bool Acceptor::Backoff(int err) {
  // Successive errors wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time. A successful
  // accept resets the delay to 0.
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay_ * 2, std::chrono::milliseconds(1000));
  Log(base::Sprintf("Accept error: %v; retrying in %dms", base::Error::FromErrno(err, "accept"), delay_.count()));
  base::Clock& clock = base::Clock::Real();
  const auto deadline = clock.Now() + delay_;
  std::unique_lock lock(mu_);
  // The wait is on cv_ under mu_, so Stop's notify ends it early.
  while (!stopped_ && clock.WaitUntil(cv_, lock, deadline)) {
  }
  return !stopped_;
}

base::Result<Acceptor::Conn> Acceptor::Accept() {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  while (!stopped_) {
    // revents is cleared each round because poll only sets it.
    for (auto& p : polls) p.revents = 0;
    const int rc = ::poll(polls.data(), polls.size(), 200);  // wakes now and then to notice Stop
    if (rc < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "poll"));
    // A timeout or EINTR goes back to checking stopped_.
    if (rc <= 0) continue;
    for (const pollfd& p : polls) {
      if (p.revents == 0) continue;
      Conn c;
      c.peer_len = sizeof c.peer;
      c.fd = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&c.peer), &c.peer_len, SOCK_CLOEXEC);
      if (c.fd < 0) {
        const int err = errno;
        // An accept error after Stop ends this round, and the outer loop then returns fd -1.
        if (stopped_) break;
        switch (err) {
          case EINTR:
          case EAGAIN:
            // Moves on to the next socket in this round.
            continue;
          case ECONNABORTED:
          case EMFILE:
          case ENFILE:
          case ENOMEM:
          case ENOBUFS:
          case EPERM:  // a firewall refused the connection
          case EPROTO:
            // Being stopped during the back-off returns the Conn with fd -1.
            if (!Backoff(err)) return Conn{};
            continue;
          default:
            return base::Fail(base::Error::FromErrno(err, "accept"));
        }
      }
      delay_ = std::chrono::milliseconds(0);
      // With max_conns 512 and 512 slots held, fetch_add returns 512, so the count is undone and
      // the socket closed.
      if (open_.fetch_add(1) >= opt_.max_conns) {
        open_.fetch_sub(1);
        ::close(c.fd);
        if (!capped_) Log(base::Sprintf("Connection limit of %d reached; refusing new connections", opt_.max_conns));
        capped_ = true;
        continue;
      }
      // The cap clears only below half: with 512, under 256 open. A count hovering at the cap
      // therefore does not log the line again.
      if (capped_ && open_.load() < opt_.max_conns / 2) capped_ = false;
      return c;
    }
  }
  return Conn{};
}

base::Error Acceptor::Spawn(int fd, std::function<void(int)> fn) {
  try {
    std::thread([fd, fn = std::move(fn)] { fn(fd); }).detach();
    return {};
  } catch (const std::system_error& e) {  // the thread library's way of saying it has none
    ::close(fd);
    Release();
    Log(std::string("Cannot start a thread for a connection; it was closed: ") + e.what());
    return base::Error::WithCode(base::ErrorCode::kUnavailable, std::string("no thread for a connection: ") + e.what());
  }
}

void Acceptor::Release() { open_.fetch_sub(1); }

void Acceptor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

base::Result<std::vector<int>> ListenLoopback(int port) {
  std::vector<int> fds;
  base::Error last;
  // Failing to bind one address is only remembered; the other is still tried.
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto fd = ListenTcp(std::string(host) + ":" + std::to_string(port));
    if (!fd) {
      last = fd.error();
      continue;
    }
    fds.push_back(*fd);
    // With port 0, the port the first socket got is reused for ::1.
    if (port == 0) {  // ::1 on the same port when it is free
      auto bound = LocalPort(*fd);
      if (!bound) {
        for (int open : fds) ::close(open);
        return base::Fail(bound.error());
      }
      port = *bound;
    }
  }
  // The last bind error is returned only when neither address is bound.
  if (fds.empty()) return base::Fail(last);
  return fds;
}

base::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::Error::FromErrno(errno, "getrlimit"));
  // When the soft limit already equals the hard one, nothing changes.
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::Error::FromErrno(errno, "setrlimit"));
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace rpc

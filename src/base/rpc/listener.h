// base/rpc/listener.h: accepting connections for servers that serve each connection on a
// thread of its own, without letting a flood end the service or the process.
//
// An Acceptor waits on one or more listening sockets. Errors that pass (no file descriptor,
// no memory, a connection aborted before it was taken) are logged and retried after a
// back-off of 5 ms that doubles up to 1 s; only a fault of the listening socket itself ends
// the loop. At most `max_conns` connections are open at once: a connection beyond that is
// closed as soon as it is taken. A connection whose thread cannot be made is closed; the
// service goes on.
//
//   rpc::Acceptor acc({fd}, {.max_conns = 256, .log = ...});
//   for (;;) {
//     auto conn = acc.Accept();
//     if (!conn || conn->fd < 0) break;             // fault, or Stop
//     acc.Spawn(conn->fd, [&](int fd) { ...; ::close(fd); acc.Release(); });
//   }
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rpc {

class Acceptor {
 public:
  struct Options {
    int max_conns = 512;
    // Receives the lines worth logging (accept errors, the cap reached, a thread refused).
    std::function<void(const std::string&)> log;
  };
  struct Conn {
    int fd = -1;  // -1: stopped
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
  };

  Acceptor(std::vector<int> listen_fds, Options options);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Waits for the next connection within the cap. Its slot is held until Release. Returns a
  // Conn with fd -1 once Stop was called, or the error of a listening socket that failed.
  base::Result<Conn> Accept();
  // Runs fn(fd) on a detached thread of its own; fn calls Release when the connection ends.
  // When no thread can be made, closes fd, releases the slot, logs and returns an error with
  // code kUnavailable.
  base::Error Spawn(int fd, std::function<void(int fd)> fn);
  // Gives back the slot of a connection that ended.
  void Release();
  // Connections holding a slot.
  int Open() const { return open_.load(); }
  // Accept returns soon with fd -1; a back-off in progress ends at once.
  void Stop();

 private:
  void Log(const std::string& line) const;
  bool Backoff(int err);  // false when stopped while waiting

  std::vector<int> fds_;
  Options opt_;
  std::atomic<int> open_{0};
  std::atomic<bool> stopped_{false};
  bool capped_ = false;  // the cap was reached and logged; logged again once it clears
  std::chrono::milliseconds delay_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Listens on the loopback addresses 127.0.0.1 and ::1 at `port` (0: any free one, the same
// for both when it can be). Returns the sockets bound; fails only when neither can be.
base::Result<std::vector<int>> ListenLoopback(int port);

// Raises the soft limit of open files to the hard limit; returns the limit now in force.
base::Result<std::uint64_t> RaiseOpenFileLimit();

}  // namespace rpc

// base/rpc/conn.h: plain TCP sockets for the RPC transport.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gob/decoder.h"

namespace rpc {

// A gob source reading a socket, after `buffered` (bytes already read from it). With an
// `idle` time, a read that sees no byte for that long fails ("i/o timeout"), unless `busy`
// says the connection is still working for its peer (then it goes on waiting).
class FdSource : public gob::Source {
 public:
  FdSource(int fd, std::string buffered, std::chrono::milliseconds idle = {}, std::function<bool()> busy = {})
      : fd_(fd), buffered_(std::move(buffered)), idle_(idle), busy_(std::move(busy)) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override;

 private:
  int fd_;
  std::string buffered_;
  std::size_t pos_ = 0;
  std::chrono::milliseconds idle_;
  std::function<bool()> busy_;
};

// Waits until fd has bytes to read or is closed (true), or `timeout` passes (false).
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

// Writes all of `data`, retrying short writes; never raises SIGPIPE.
base::Error WriteAll(int fd, std::string_view data);

// Connects to "host:port" over TCP. Errors read as Go's: "dial tcp host:port: connect: ...".
base::Result<int> DialTcp(std::string_view address);

// Listens on "host:port" (":port" = every interface; port 0 = any free one).
base::Result<int> ListenTcp(std::string_view address);

// The port a listening socket is bound to.
base::Result<int> LocalPort(int fd);

// Splits "host:port"; false when there is no colon.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace rpc

/*
 * Serves one HTTP request per connection. Listen binds the sockets and Serve runs an Acceptor over
 * them, handing each accepted fd to ServeConnection on a thread of its own. That thread reads the
 * request head, looks the path up in the Router, and then either writes a rendered page and closes
 * the socket or passes the socket to a take-over route. mu_ guards open_, the fds of live
 * connections, and threads_, the count of threads still using the server. Shutdown shuts those
 * sockets down and waits on cv_ until threads_ reaches zero, so each thread decrements threads_
 * under the lock as its last use of the server.
 */
#include "base/rpc/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/rpc/conn.h"
#include "base/rpc/listener.h"

namespace rpc {

void Router::HandlePage(std::string pattern, PageFn fn) {
  std::lock_guard lock(mu_);
  pages_[std::move(pattern)] = std::move(fn);
}

void Router::HandleTakeover(std::string path, TakeoverFn fn) {
  std::lock_guard lock(mu_);
  takeovers_[std::move(path)] = std::move(fn);
}

// Take-over routes match the exact path and are checked before any page. For pages "/debug/" and
// "/debug/x", the path "/debug/x" matches both and the longer "/debug/x" wins, while "/debug/y"
// matches only "/debug/".
Router::Route Router::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  if (auto it = takeovers_.find(path); it != takeovers_.end()) return Route{nullptr, it->second};
  const PageFn* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, fn] : pages_) {
    const bool match = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (match && (best == nullptr || pattern.size() >= best_len)) {
      best = &fn;
      best_len = pattern.size();
    }
  }
  // With no match, both functions stay empty and the Route converts to false.
  return best ? Route{*best, nullptr} : Route{};
}

Router& DefaultRouter() {
  // Never freed: the process's one table of routes, served by listeners until exit.
  static Router* r = new Router;
  return *r;
}

namespace {
// Whether the connection's peer is on this machine (127.0.0.0/8 or ::1, also IPv4-mapped).
bool PeerIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed getpeername counts as not local, so such a page request is answered 403.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

// Any status not listed is labelled Internal Server Error, whatever its number.
const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}
}  // namespace

std::string RenderResponse(const HttpResponse& r, std::string_view proto) {
  // Each response closes the connection and gives an exact Content-Length, since a connection
  // carries only one request.
  std::string out = (proto == "HTTP/1.1" ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

base::Result<HttpRequest> ReadRequestHead(int fd, std::string& rest, std::chrono::milliseconds deadline) {
  constexpr std::size_t kMaxHead = 8 << 10;
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string buf;
  std::size_t head_end = std::string::npos, sep = 0, scanned = 0;
  while (head_end == std::string::npos) {
    if (buf.size() >= kMaxHead) return base::Fail("request head too large");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The deadline covers the whole head, not each read: the time left is recomputed every round.
    if (left.count() <= 0 || !WaitReadable(fd, left)) return base::Fail("request head not sent in time");
    char tmp[1024];
    // The read size is capped so buf never grows past kMaxHead; a full buffer with no end found
    // fails at the check above.
    ssize_t n = ::recv(fd, tmp, std::min(sizeof tmp, kMaxHead - buf.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
    if (n == 0) return base::Fail("unexpected EOF reading request head");
    buf.append(tmp, static_cast<std::size_t>(n));
    // Go's client ends its CONNECT with a bare "\n\n".
    for (std::size_t i = scanned; i + 1 < buf.size(); ++i) {
      if (buf[i] != '\n') continue;
      if (buf[i + 1] == '\n') {
        head_end = i;
        sep = 2;
        break;
      }
      if (buf[i + 1] == '\r' && i + 2 < buf.size() && buf[i + 2] == '\n') {
        head_end = i;
        sep = 3;
        break;
      }
    }
    // The next scan restarts two bytes before the end, so a separator split across reads, such as
    // "\n\r" followed by "\n", is still found.
    scanned = buf.size() < 2 ? 0 : buf.size() - 2;
  }
  // Bytes past the separator go to the caller and are handed to a take-over route as its buffered
  // input.
  rest = buf.substr(head_end + sep);
  buf.resize(head_end);
  return ParseRequestHead(buf);
}

base::Result<HttpRequest> ParseRequestHead(std::string_view head) {
  // Only the request line is parsed; header lines are ignored.
  std::string line(head.substr(0, head.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  HttpRequest req;
  const auto s1 = line.find(' ');
  const auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  // The line needs two spaces: "GET /x" fails, while "GET /x HTTP/1.1" splits into method, target
  // and proto.
  if (s2 == std::string::npos) return base::Fail("malformed HTTP request " + base::Error::New(line).Text());
  req.method = line.substr(0, s1);
  req.path = line.substr(s1 + 1, s2 - s1 - 1);
  req.proto = line.substr(s2 + 1);
  req.target = req.path;
  // "/a?b=1" leaves path "/a" and target "/a?b=1".
  if (auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
  return req;
}

// Shutdown waits for every counted thread, so none touches the server after destruction.
HttpServer::~HttpServer() { Shutdown(); }

void HttpServer::SetPeerFilter(std::function<bool(int, const sockaddr*, socklen_t)> allow) { allow_ = std::move(allow); }

base::Result<int> HttpServer::Listen(std::string_view address) {
  std::vector<int> fds;
  if (address.starts_with("localhost:")) {
    // The port is the number after the last colon, and both loopback addresses are bound on it.
    auto bound = ListenLoopback(std::atoi(std::string(address.substr(address.rfind(':') + 1)).c_str()));
    if (!bound) return base::Fail("listen tcp " + std::string(address) + ": " + bound.error().Text());
    fds = std::move(*bound);
  } else {
    auto fd = ListenTcp(address);
    if (!fd) return base::Fail(fd.error());
    fds.push_back(*fd);
  }
  // The port is read from the first socket; on failure every socket bound is closed.
  auto port = LocalPort(fds.front());
  if (!port) {
    for (int fd : fds) ::close(fd);
    return base::Fail(port.error());
  }
  // Shutdown reads listen_fds_ under mu_, so it is stored under the same lock.
  std::lock_guard lock(mu_);
  listen_fds_ = std::move(fds);
  port_ = *port;
  return port_.load();
}

void HttpServer::CloseListeners() {
  // Each caller holds mu_.
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

base::Error HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    // Serve counts itself so that Shutdown waits until the listeners are closed.
    ++threads_;
  }
  base::Error err = AcceptLoop();
  std::lock_guard lock(mu_);
  CloseListeners();
  --threads_;
  cv_.notify_all();
  return err;
}

base::Error HttpServer::AcceptLoop() {
  std::shared_ptr<Acceptor> acceptor;
  {
    std::lock_guard lock(mu_);
    // When Shutdown came first, no acceptor is made and Serve returns no error.
    if (stopping_) return {};
    // The acceptor is made under mu_, so Shutdown either finds it and stops it, or has already set
    // stopping_ and this function returned above.
    acceptor_ = std::make_shared<Acceptor>(listen_fds_, Acceptor::Options{limits_.max_conns, limits_.log});
    // The local copy keeps the acceptor alive for this loop and for each connection's lambda.
    acceptor = acceptor_;
  }
  for (;;) {
    auto conn = acceptor->Accept();
    // After Shutdown, an accept failure is reported as no error.
    if (!conn) return stopping_ ? base::Error{} : conn.error();
    if (conn->fd < 0) return {};
    const int fd = conn->fd;
    // A refused peer's socket is closed and its slot given back without reading anything.
    if (allow_ && !allow_(fd, reinterpret_cast<const sockaddr*>(&conn->peer), conn->peer_len)) {
      ::close(fd);
      acceptor->Release();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // The fd is recorded and the thread counted before spawning, so Shutdown can shut the socket
      // down and wait even before the thread starts.
      open_.insert(fd);
      ++threads_;
    }
    // Spawn has already closed the fd and released its slot when it fails; only this server's
    // bookkeeping is undone here.
    if (acceptor->Spawn(fd, [this, acceptor](int fd) { ServeConnection(fd, acceptor); })) {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      --threads_;
      cv_.notify_all();
    }
  }
}

void HttpServer::ServeConnection(int fd, std::shared_ptr<Acceptor> acceptor) {
  std::string rest;
  // A head that is late, oversized, cut short or malformed leaves req empty and is answered 400.
  auto req = ReadRequestHead(fd, rest, limits_.head);
  Router::Route route;
  if (req) route = router_.Find(req->path);
  if (req && route.takeover) {
    // The flag is read before the hand-over because, when it is false, the server may be gone once
    // threads_ drops.
    const bool wait = limits_.wait_for_takeovers;
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);  // the route owns it now
      if (!wait) {
        // Notified under the lock: once Shutdown sees no thread it may destroy the server,
        // and this thread touches it no more.
        --threads_;
        cv_.notify_all();
      }
    }
    route.takeover(fd, *req, std::move(rest));
    // The slot is given back through the shared acceptor, which outlives the server if needed.
    acceptor->Release();
    if (!wait) return;
    std::lock_guard lock(mu_);
    --threads_;
    cv_.notify_all();
    return;
  }
  // Write results are discarded because the socket is closed below either way. The order of
  // answers is 400, then 404, then 403 for non-local peers, then the page.
  if (!req) {
    (void)WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n400 Bad Request");
  } else if (!route.page) {
    (void)WriteAll(fd, RenderResponse({404, "text/plain; charset=utf-8", "404 page not found\n"}, req->proto));
  } else if (limits_.local_pages_only && !PeerIsLoopback(fd)) {
    // The path passed to the callback excludes the query.
    if (limits_.refused) limits_.refused(req->path);
    (void)WriteAll(fd, RenderResponse({403, "text/plain; charset=utf-8", "403 Forbidden\n"}, req->proto));
  } else {
    (void)WriteAll(fd, RenderResponse(route.page(*req), req->proto));
  }
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);  // before the number can be another connection's
  }
  ::close(fd);
  // The slot is given back only after the fd is closed.
  acceptor->Release();
  std::lock_guard lock(mu_);
  --threads_;
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  // Set before the lock, so an AcceptLoop that has not started returns at once and a later accept
  // error reads as none.
  stopping_ = true;
  std::unique_lock lock(mu_);
  if (acceptor_) acceptor_->Stop();
  for (int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes the accepting thread
  // Shutting the open sockets down makes blocked reads and writes return, so their threads finish.
  // Taken-over sockets have left open_ and are not shut down here.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // This waits for Serve's thread, each page connection's thread, and take-over threads when
  // wait_for_takeovers is set.
  cv_.wait(lock, [&] { return threads_ == 0; });
  CloseListeners();  // Serve never ran
}

}  // namespace rpc

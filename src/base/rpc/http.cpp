#include "base/rpc/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/rpc/conn.h"
#include "base/rpc/listener.h"

namespace rpc {

void Router::HandlePage(std::string path, PageFn fn) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = Route{std::move(fn), nullptr};
}

void Router::HandleTakeover(std::string path, TakeoverFn fn) {
  std::lock_guard lock(mu_);
  routes_[std::move(path)] = Route{nullptr, std::move(fn)};
}

Router::Route Router::Find(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  return it == routes_.end() ? Route{} : it->second;
}

Router& DefaultRouter() {
  static Router* r = new Router;
  return *r;
}

namespace {
const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}
}  // namespace

std::string RenderResponse(const HttpResponse& r) {
  std::string out = "HTTP/1.0 " + std::to_string(r.status) + " " + StatusText(r.status) + "\r\n";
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
    if (left.count() <= 0 || !WaitReadable(fd, left)) return base::Fail("request head not sent in time");
    char tmp[1024];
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
    scanned = buf.size() < 2 ? 0 : buf.size() - 2;
  }
  rest = buf.substr(head_end + sep);
  buf.resize(head_end);
  return ParseRequestHead(buf);
}

base::Result<HttpRequest> ParseRequestHead(std::string_view head) {
  std::string line(head.substr(0, head.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  HttpRequest req;
  const auto s1 = line.find(' ');
  const auto s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) return base::Fail("malformed HTTP request " + base::Error::New(line).Text());
  req.method = line.substr(0, s1);
  req.path = line.substr(s1 + 1, s2 - s1 - 1);
  req.proto = line.substr(s2 + 1);
  if (auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
  return req;
}

HttpServer::~HttpServer() { Shutdown(); }

void HttpServer::SetPeerFilter(std::function<bool(int, const sockaddr*, socklen_t)> allow) { allow_ = std::move(allow); }

base::Result<int> HttpServer::Listen(std::string_view address) {
  auto fd = ListenTcp(address);
  if (!fd) return base::Fail(fd.error());
  listen_fd_ = *fd;
  return LocalPort(listen_fd_);
}

base::Error HttpServer::Serve() {
  {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  base::Error err = AcceptLoop();
  std::lock_guard lock(mu_);
  ::close(listen_fd_);
  listen_fd_ = -1;
  --threads_;
  cv_.notify_all();
  return err;
}

base::Error HttpServer::AcceptLoop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    acceptor_ = std::make_unique<Acceptor>(std::vector<int>{listen_fd_}, Acceptor::Options{limits_.max_conns, limits_.log});
  }
  for (;;) {
    auto conn = acceptor_->Accept();
    if (!conn) return stopping_ ? base::Error{} : conn.error();
    if (conn->fd < 0) return {};
    const int fd = conn->fd;
    if (allow_ && !allow_(fd, reinterpret_cast<const sockaddr*>(&conn->peer), conn->peer_len)) {
      ::close(fd);
      acceptor_->Release();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      open_.insert(fd);
      ++threads_;
    }
    if (!acceptor_->Spawn(fd, [this](int fd) { ServeConnection(fd); })) {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      --threads_;
      cv_.notify_all();
    }
  }
}

void HttpServer::ServeConnection(int fd) {
  std::string rest;
  auto req = ReadRequestHead(fd, rest, limits_.head);
  Router::Route route;
  if (req) route = router_.Find(req->path);
  if (req && route.takeover) {
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);  // the route owns it now
    }
    route.takeover(fd, *req, std::move(rest));
  } else {
    if (req) {
      HttpResponse r = route.page ? route.page(*req) : HttpResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
      (void)WriteAll(fd, RenderResponse(r));
    } else {
      (void)WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n400 Bad Request");
    }
    ::close(fd);
  }
  acceptor_->Release();
  std::lock_guard lock(mu_);
  if (!(req && route.takeover)) open_.erase(fd);  // a taken-over fd may be another's by now
  --threads_;
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  stopping_ = true;
  std::unique_lock lock(mu_);
  if (acceptor_) acceptor_->Stop();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accepting thread
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return threads_ == 0; });
  if (listen_fd_ >= 0) {  // Serve never ran
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace rpc

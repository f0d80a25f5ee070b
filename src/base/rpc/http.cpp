#include "base/rpc/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/rpc/conn.h"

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

base::Result<HttpRequest> ReadRequestHead(int fd, std::string& rest) {
  constexpr std::size_t kMaxHead = 8 << 10;
  std::string buf;
  std::size_t head_end = std::string::npos, sep = 0;
  while (head_end == std::string::npos) {
    if (buf.size() >= kMaxHead) return base::Fail("request head too large");
    char tmp[1024];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
    if (n == 0) return base::Fail("unexpected EOF reading request head");
    buf.append(tmp, static_cast<std::size_t>(n));
    // Go's client ends its CONNECT with a bare "\n\n".
    for (std::size_t i = 0; i + 1 < buf.size(); ++i) {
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
  }
  rest = buf.substr(head_end + sep);
  std::string line = buf.substr(0, buf.find('\n'));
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

void HttpServer::SetPeerFilter(std::function<bool(const sockaddr*, socklen_t)> allow) { allow_ = std::move(allow); }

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
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 200);  // wakes up now and then to notice Shutdown
    if (rc < 0 && errno != EINTR) return base::Error::FromErrno(errno, "poll");
    if (rc <= 0) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (stopping_) break;
      return base::Error::FromErrno(errno, "accept");
    }
    if (allow_ && !allow_(reinterpret_cast<sockaddr*>(&ss), len)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    open_.insert(fd);
    ++threads_;
    std::thread([this, fd] { ServeConnection(fd); }).detach();
  }
  return {};
}

void HttpServer::ServeConnection(int fd) {
  std::string rest;
  auto req = ReadRequestHead(fd, rest);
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
  std::lock_guard lock(mu_);
  open_.erase(fd);
  --threads_;
  cv_.notify_all();
}

void HttpServer::Shutdown() {
  stopping_ = true;
  std::unique_lock lock(mu_);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accepting thread
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(lock, [&] { return threads_ == 0; });
  if (listen_fd_ >= 0) {  // Serve never ran
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace rpc

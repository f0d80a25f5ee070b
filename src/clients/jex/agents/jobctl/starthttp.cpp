#include "clients/jex/agents/jobctl/starthttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/gofmt.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the request head (up to the first empty line; bare "\n" line ends are accepted, as
// RPC clients send them). Reads byte by byte so that nothing after the head is consumed: a
// taken-over connection must find its stream untouched.
bool ReadHead(int fd, std::string& head) {
  char c;
  while (head.size() < kMaxHeaderBytes) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head += c;
    if (c == '\n' && (head.ends_with("\n\n") || head.ends_with("\r\n\r\n"))) return true;
  }
  return false;
}

bool ParseRequestLine(const std::string& head, HttpRequest& req) {
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  req.path = req.target.substr(0, req.target.find('?'));
  return !req.path.empty();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

void WriteReply(int fd, const HttpReply& reply) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                  reply.status, StatusText(reply.status), reply.content_type, reply.body.size());
  out += reply.body;
  WriteAll(fd, out);
}

// "host:port" or ":port" to an IPv6 any-address socket that also takes IPv4.
base::Result<int> Listen(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Sprintf("listen tcp %s: missing port in address", address));
  const std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "listen tcp " + address + ": socket"));
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(port));
  sa.sin6_addr = in6addr_any;
  if (!host.empty() && host != "0.0.0.0" && host != "::") {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      sa.sin6_addr.s6_addr[10] = 0xff;  // IPv4-mapped
      sa.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&sa.sin6_addr.s6_addr[12], &v4, 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) {
      ::close(fd);
      return base::Fail(base::Sprintf("listen tcp %s: unknown host", address));
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "listen tcp " + address + ": bind"));
  }
  return fd;
}

// Whether the connection's peer is on this machine (127.0.0.0/8 or ::1, also IPv4-mapped).
bool PeerIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

HttpReply PprofIndex(const HttpRequest&) {
  HttpReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
      "<a href=\"cmdline\">cmdline</a>: the running program's command line<br></body></html>\n";
  return r;
}

// The command line, arguments separated by NUL bytes.
HttpReply PprofCmdline(const HttpRequest&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  HttpReply r;
  r.body = body.str();
  if (!r.body.empty() && r.body.back() == '\0') r.body.pop_back();
  return r;
}

}  // namespace

void ServeMux::HandleFunc(std::string pattern, PageHandler handler) {
  std::lock_guard lock(mu_);
  pages_[std::move(pattern)] = std::move(handler);
}

void ServeMux::HandleTakeOver(std::string path, TakeOverHandler handler) {
  std::lock_guard lock(mu_);
  take_overs_[std::move(path)] = std::move(handler);
}

ServeMux::Route ServeMux::Find(std::string_view path) const {
  std::lock_guard lock(mu_);
  Route route;
  if (auto it = take_overs_.find(path); it != take_overs_.end()) {
    route.take_over = &it->second;
    return route;
  }
  std::size_t best = 0;
  for (const auto& [pattern, handler] : pages_) {
    const bool match = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    if (match && pattern.size() >= best) {
      best = pattern.size();
      route.page = &handler;
    }
  }
  return route;
}

ServeMux& DefaultServeMux() {
  static ServeMux* mux = [] {
    auto* m = new ServeMux;  // lives until exit: the listener may serve until then
    m->HandleFunc("/debug/pprof/", PprofIndex);
    m->HandleFunc("/debug/pprof/cmdline", PprofCmdline);
    return m;
  }();
  return *mux;
}

DebugServer::~DebugServer() {
  if (const int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
}

base::Error DebugServer::ListenAndServe(const ServeMux& mux) {
  if (closed_.load()) return base::Error::New("http: Server closed");
  auto fd = Listen(address_);
  if (!fd) return fd.error();
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_.store(ntohs(sa.sin6_port));
  listen_fd_.store(*fd);
  if (closed_.load()) ::shutdown(*fd, SHUT_RDWR);  // Shutdown raced with the start
  for (;;) {
    const int conn = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (closed_.load()) return base::Error::New("http: Server closed");
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return base::Error::FromErrno(errno, "accept tcp " + address_);
    }
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, conn, &mux] { ServeConnection(conn, mux); }).detach();
  }
}

void DebugServer::ServeConnection(int fd, const ServeMux& mux) {
  bool taken_over = false;
  std::string head;
  HttpRequest req;
  {
    std::lock_guard lock(mu_);
    reading_.insert(fd);
  }
  const bool have_head = !closed_.load() && ReadHead(fd, head);
  {
    std::lock_guard lock(mu_);
    reading_.erase(fd);
  }
  if (have_head) {
    if (!ParseRequestLine(head, req)) {
      WriteReply(fd, {400, "text/plain; charset=utf-8", "400 Bad Request"});
    } else if (const ServeMux::Route route = mux.Find(req.path); route.take_over) {
      // From here on the connection belongs to its handler, not to this server.
      taken_over = true;
      {
        // Notified under the lock: once Shutdown sees no active request it may destroy the
        // server, and this thread must be done with it by then.
        std::lock_guard lock(mu_);
        --active_;
        idle_cv_.notify_all();
      }
      (*route.take_over)(fd, req);
    } else if (route.page) {
      // The diagnostics pages are for this machine only.
      if (PeerIsLoopback(fd)) {
        WriteReply(fd, (*route.page)(req));
      } else {
        qlog::Errorf("Refused the diagnostics page %s to a remote peer", req.path);
        WriteReply(fd, {403, "text/plain; charset=utf-8", "403 Forbidden\n"});
      }
    } else {
      WriteReply(fd, {404, "text/plain; charset=utf-8", "404 page not found\n"});
    }
  }
  if (taken_over) return;
  ::close(fd);
  std::lock_guard lock(mu_);
  --active_;
  idle_cv_.notify_all();
}

void DebugServer::Shutdown() {
  closed_.store(true);
  if (const int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes accept()
  std::unique_lock lock(mu_);
  for (const int fd : reading_) ::shutdown(fd, SHUT_RD);
  idle_cv_.wait(lock, [&] { return active_ == 0; });
}

void StartDebugListener(DebugServer& server) {
  std::thread([&server] {
    const base::Error err = server.ListenAndServe(DefaultServeMux());
    qlog::Error(err);
  }).detach();
}

}  // namespace agents

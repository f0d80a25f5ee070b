/*
 * Runs a small HTTP/1.x listener. ListenAndServe binds the address, accepts connections through an
 * rpc::Acceptor and spawns ServeConnection for each one. ServeConnection reads one request head
 * byte by byte, parses its request line and asks a ServeMux for a route. A page route gets one
 * reply and the connection is closed, while a take-over route hands the raw socket to its handler.
 * DebugServer keeps the count of served connections in active_ and the set of connections still
 * reading their head in reading_, both under mu_, so Shutdown can wake blocked reads and wait for
 * the count to reach zero.
 */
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
#include "base/rpc/conn.h"
#include "base/rpc/listener.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Cap on a request head. ReadHead gives up once this many bytes arrive without the blank line, so
// a peer cannot grow `head` without bound.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// fail with an error instead of raising SIGPIPE. Returns false on any error other than EINTR, and
// also when send returns 0.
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
bool ReadHead(int fd, std::string& head, std::chrono::milliseconds deadline) {
  char c;
  // One deadline covers the whole head, not each byte, so a peer trickling one byte at a time is
  // still dropped once the time runs out.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (head.size() < kMaxHeaderBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !rpc::WaitReadable(fd, left)) return false;  // too slow: dropped
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head += c;
    // The ending is checked only on a newline. Example: "GET / HTTP/1.1\r\n\r\n" ends on its last
    // byte, and "CONNECT /_goRPC_ HTTP/1.0\n\n" ends on the bare "\n\n".
    if (c == '\n' && (head.ends_with("\n\n") || head.ends_with("\r\n\r\n"))) return true;
  }
  return false;
}

// Splits the first line at its first and last space. Example: "GET /a?b=1 HTTP/1.1" gives method
// "GET", target "/a?b=1" and path "/a". It fails on a line with one space or none (such as
// "garbage"), on a version not starting with "HTTP/1.", and on a target that starts with '?',
// which leaves the path empty.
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

// Only the statuses this file writes have their own text; any other status gets the server-error
// text.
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

// Every reply declares its length and Connection: close, because the connection is closed after
// one reply. A failed write is ignored, since the connection is closed next anyway.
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
  // SO_REUSEADDR lets a restart bind a port still in TIME_WAIT. Clearing IPV6_V6ONLY lets the one
  // IPv6 socket accept IPv4 peers as mapped addresses.
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<std::uint16_t>(port));
  sa.sin6_addr = in6addr_any;
  // An empty host and the two any-addresses keep in6addr_any. An IPv4 literal becomes its
  // IPv4-mapped form ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xff and the four IPv4 bytes
  // after them.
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
  // errno is saved before close, which may overwrite it. The socket is closed on each failure path
  // after its creation.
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
    // Takes the top byte of the host-order address: any 127.x.x.x peer counts as loopback.
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    // An IPv4 peer on the dual-stack socket shows up as ::ffff:127.x.x.x, where byte 12 is the
    // first IPv4 byte.
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// Serves a fixed index page whose only link is the relative "cmdline", which resolves under
// /debug/pprof/.
HttpReply PprofIndex(const HttpRequest&) {
  HttpReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body =
      "<html><head><title>/debug/pprof/</title></head><body>/debug/pprof/<br><br>"
      "<a href=\"cmdline\">cmdline</a>: the running program's command line<br></body></html>\n";
  return r;
}

}  // namespace

// Walks argv with three pieces of state. in_flags stays true until the first non-flag argument or
// "--". value_next is set after a flag that has no '=' and is not a known boolean. hide_value is
// set when that flag's name looks secret. The arguments are joined with NUL bytes, the same layout
// /proc/self/cmdline uses.
std::string ShownCommandLine(const std::vector<std::string>& argv) {
  static constexpr std::string_view kSecretWords[] = {"pass", "secret", "token", "key", "cred", "auth"};
  static constexpr std::string_view kBoolFlags[] = {"two-pass-migration", "h", "help"};
  // Case-insensitive substring match, so "-SecretKey" and "--api-token" both count as secret.
  auto secret = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view w : kSecretWords)
      if (name.find(w) != std::string::npos) return true;
    return false;
  };
  std::string out;
  bool in_flags = true, value_next = false, hide_value = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string a = argv[i];
    // A lone "-" and "--" are not flags.
    const bool looks_like_flag = a.size() >= 2 && a[0] == '-' && a != "--";
    // argv[0], the program path, is shown as is.
    if (i == 0) {
    } else if (value_next && (hide_value || !looks_like_flag)) {
      // A flag this list does not know may be a boolean one: what follows it and looks like
      // a flag is read as one, unless the flag's value is to be hidden anyway.
      if (hide_value) a = "<hidden>";
      value_next = false;
    } else if (!in_flags || !looks_like_flag) {
      // Example: for {"prog", "--", "x"}, "--" is kept and ends the flags, then "x" is hidden.
      // Once past the flags, every argument is hidden, including a later "--".
      if (a != "--" || !in_flags) a = "<hidden>";  // the agent takes no arguments after its flags
      in_flags = false;
    } else {
      value_next = false;
      // Strips the leading dashes, so "-n" and "--n" name the same flag. Example: "--api-token"
      // has no '=' and is not boolean, so the next argument is read as its value and hidden,
      // because the name contains "token".
      const std::string name = a.substr(a.find_first_not_of('-'));
      const auto eq = name.find('=');
      if (eq != std::string::npos) {
        // Keeps the flag and its '=' and replaces only the value, so "-password=x" becomes
        // "-password=<hidden>".
        if (secret(name.substr(0, eq))) a = a.substr(0, a.find('=') + 1) + "<hidden>";
      } else if (std::find(std::begin(kBoolFlags), std::end(kBoolFlags), name) == std::end(kBoolFlags)) {
        value_next = true;
        hide_value = secret(name);
      }
    }
    // A NUL goes between arguments, with none after the last.
    if (i > 0) out += '\0';
    out += a;
  }
  return out;
}

namespace {

// The command line, arguments separated by NUL bytes; what may hold a secret is hidden.
HttpReply PprofCmdline(const HttpRequest&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream body;
  body << in.rdbuf();
  std::string raw = body.str();
  // The kernel ends each argument with NUL. The final NUL is dropped so the split adds no empty
  // last argument. Example: "a\0b\0" splits into {"a", "b"}, and an empty read gives one empty
  // argument.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  std::vector<std::string> argv;
  for (std::size_t start = 0;;) {
    const auto end = raw.find('\0', start);
    argv.push_back(raw.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  HttpReply r;
  r.body = ShownCommandLine(argv);
  return r;
}

}  // namespace

// Registering the same pattern again replaces the earlier handler.
void ServeMux::HandleFunc(std::string pattern, PageHandler handler) {
  std::lock_guard lock(mu_);
  pages_[std::move(pattern)] = std::move(handler);
}

void ServeMux::HandleTakeOver(std::string path, TakeOverHandler handler) {
  std::lock_guard lock(mu_);
  take_overs_[std::move(path)] = std::move(handler);
}

// Take-over paths must match exactly and win over any page. Among pages, the longest matching
// pattern wins. Example: for "/debug/pprof/cmdline", both "/debug/pprof/" and
// "/debug/pprof/cmdline" match, and the longer one is chosen. The returned pointers point into the
// maps and are used after the lock is released.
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
  // ListenAndServe stores -1 before closing its own sockets, so this closes a socket only while
  // the listener still holds it.
  if (const int fd = listen_fd_.exchange(-1); fd >= 0) ::close(fd);
}

base::Error DebugServer::ListenAndServe(const ServeMux& mux) {
  // Refuses to start after Shutdown, giving the same text as a normal end.
  if (closed_.load()) return base::Error::New("http: Server closed");
  // "localhost:<port>" listens on 127.0.0.1 and ::1.
  std::vector<int> fds;
  if (address_.starts_with("localhost:")) {
    auto bound = rpc::ListenLoopback(std::atoi(address_.c_str() + address_.rfind(':') + 1));
    if (!bound) return base::Error::New("listen tcp " + address_ + ": " + bound.error().Text());
    fds = std::move(*bound);
  } else {
    auto fd = Listen(address_);
    if (!fd) return fd.error();
    fds.push_back(*fd);
  }
  // The port and listen_fd_ are taken from the first socket only.
  port_.store(rpc::LocalPort(fds[0]));
  listen_fd_.store(fds[0]);
  // Shared with the connections: a taken-over one holds its slot after this returns.
  auto acceptor = std::make_shared<rpc::Acceptor>(
      fds, rpc::Acceptor::Options{max_conns_, [](const std::string& line) { qlog::Error(line); }});
  {
    std::lock_guard lock(mu_);
    // Published under mu_ so Shutdown can stop a running acceptor. The raw pointer stays valid
    // while this function holds `acceptor`.
    acceptor_ = acceptor.get();
  }
  base::Error ended;
  for (;;) {
    // Covers a Shutdown that ran before acceptor_ was set: it found nothing to stop, but closed_
    // is already true here.
    if (closed_.load()) acceptor->Stop();  // Shutdown raced with the start
    auto conn = acceptor->Accept();
    if (!conn || conn->fd < 0) {
      // Parses as (closed_ || conn) ? ... : ...: a stopped server, or an accept that succeeded
      // without a descriptor, reads as closed. Only a real accept failure carries its own error.
      ended = closed_.load() || conn ? base::Error::New("http: Server closed")
                                     : base::Error::New("accept tcp " + address_ + ": " + conn.error().Text());
      break;
    }
    {
      std::lock_guard lock(mu_);
      // Counted before the thread starts, so Shutdown cannot see zero while this connection is
      // still pending.
      ++active_;
    }
    // If no thread could be started, the count is undone here, because ServeConnection will not
    // run to undo it.
    if (!acceptor->Spawn(conn->fd, [this, &mux, acceptor](int fd) { ServeConnection(fd, mux, acceptor); })) {
      std::lock_guard lock(mu_);
      --active_;
      idle_cv_.notify_all();
    }
  }
  {
    std::lock_guard lock(mu_);
    acceptor_ = nullptr;
  }
  // Stored before closing, so the destructor does not close these descriptors a second time.
  listen_fd_.store(-1);
  for (const int fd : fds) ::close(fd);
  return ended;
}

void DebugServer::ServeConnection(int fd, const ServeMux& mux, std::shared_ptr<rpc::Acceptor> acceptor) {
  bool taken_over = false;
  std::string head;
  HttpRequest req;
  {
    std::lock_guard lock(mu_);
    reading_.insert(fd);
  }
  // closed_ is read after the fd is in reading_. A Shutdown that set closed_ earlier is seen here;
  // one whose SHUT_RD loop runs after the insert shuts this fd's read side.
  const bool have_head = !closed_.load() && ReadHead(fd, head, head_deadline_);
  {
    std::lock_guard lock(mu_);
    reading_.erase(fd);
  }
  if (have_head) {
    if (!ParseRequestLine(head, req)) {
      // A malformed request line is answered with 400, and the connection is closed below.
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
      // The handler may outlive this server; the slot is held until it is done.
      (*route.take_over)(fd, req);
      // Released only after the handler returns. The shared_ptr keeps the acceptor alive even
      // after ListenAndServe has ended.
      acceptor->Release();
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
  // A taken-over connection has already been uncounted and released, and its fd belongs to the
  // handler.
  if (taken_over) return;
  ::close(fd);
  // The slot and the count are given back for every connection not taken over, including dropped
  // and malformed ones.
  acceptor->Release();
  std::lock_guard lock(mu_);
  --active_;
  idle_cv_.notify_all();
}

void DebugServer::Shutdown() {
  // Set before taking mu_, so connections that register later read it and skip their head.
  closed_.store(true);
  std::unique_lock lock(mu_);
  if (acceptor_) acceptor_->Stop();
  // After SHUT_RD, recv returns 0, which ends ReadHead for peers that never sent a head.
  // Connections already past their head are left to finish.
  for (const int fd : reading_) ::shutdown(fd, SHUT_RD);
  // Waits with no time limit. Taken-over connections have already left the count.
  idle_cv_.wait(lock, [&] { return active_ == 0; });
}

void StartDebugListener(DebugServer& server) {
  // Detached, so `server` must outlive this thread, which uses it until ListenAndServe returns.
  std::thread([&server] {
    const base::Error err = server.ListenAndServe(DefaultServeMux());
    qlog::Error(err);
  }).detach();
}

}  // namespace agents

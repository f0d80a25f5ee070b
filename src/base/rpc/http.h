// base/rpc/http.h: the one HTTP server of the code base, and its request router. It serves
// the RPC port and the diagnostics listener (base/rpc/debug_listener.h).
//
// A route either answers with a page, or takes the connection over (the RPC service does,
// after "CONNECT /_goRPC_"): it receives the socket with the bytes read past the request
// head. Each connection carries one request and is served on a thread of its own; its
// request head must arrive within a deadline and fit in 8 KiB, and only so many
// connections are open at once.
//
//   rpc::DefaultRouter().HandlePage("/debug/x", [](const rpc::HttpRequest&) { return ...; });
//   rpc::HttpServer srv(rpc::DefaultRouter());
//   auto port = srv.Listen(":65300");   // then srv.Serve() on a thread of its own
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rpc/listener.h"

namespace rpc {

struct HttpRequest {
  std::string method;  // "GET", "CONNECT" ...
  std::string path;    // without the query
  std::string proto;   // "HTTP/1.0"
  std::string target;  // path and query as sent
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class Router {
 public:
  using PageFn = std::function<HttpResponse(const HttpRequest&)>;
  // Owns `fd` from the call on; `buffered` holds bytes read past the request head.
  using TakeoverFn = std::function<void(int fd, const HttpRequest& req, std::string buffered)>;

  struct Route {
    PageFn page;
    TakeoverFn takeover;
    explicit operator bool() const { return page || takeover; }
  };

  // A page pattern ending in "/" serves its whole subtree, others the exact path; the
  // longest matching pattern wins. A take-over route serves its exact path and comes first.
  void HandlePage(std::string pattern, PageFn fn);
  void HandleTakeover(std::string path, TakeoverFn fn);
  // The route for a path; empty when none.
  Route Find(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PageFn> pages_;
  std::map<std::string, TakeoverFn> takeovers_;
};

// The process-wide router.
Router& DefaultRouter();

// Renders a page answer as a response that closes the connection, in `proto` ("HTTP/1.1"
// answers a request of that version; anything else is answered in HTTP/1.0).
std::string RenderResponse(const HttpResponse& r, std::string_view proto = "HTTP/1.0");

// How long a peer may take to send a whole request head.
inline constexpr std::chrono::milliseconds kHeadDeadline{10000};

// Reads a request head from fd (up to 8 KiB), failing when it has not all arrived within
// `deadline`. `rest` receives bytes read past it.
base::Result<HttpRequest> ReadRequestHead(int fd, std::string& rest,
                                          std::chrono::milliseconds deadline = kHeadDeadline);

// Parses a request head that ends before `end` in `buf` (the request line only matters).
base::Result<HttpRequest> ParseRequestHead(std::string_view head);

struct HttpLimits {
  int max_conns = 512;                           // open at once on the listener
  std::chrono::milliseconds head = kHeadDeadline;  // to send the request head
  std::function<void(const std::string&)> log;   // accept errors and refusals
  // Pages are served to peers on this machine only (others are answered 403 and reported to
  // `refused` with the path); take-over routes check their own peers.
  bool local_pages_only = false;
  std::function<void(const std::string& path)> refused = {};
  // Shutdown waits for the connections taken over by a route to end. When false, a route's
  // connection is its own from the hand-over on, and the route must outlive the server.
  bool wait_for_takeovers = true;
};

class HttpServer {
 public:
  explicit HttpServer(Router& router) : router_(router) {}
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Called for each accepted connection before anything is read from it; false closes it.
  void SetPeerFilter(std::function<bool(int fd, const sockaddr* addr, socklen_t len)> allow);
  // Sets the limits; call before Serve.
  void SetLimits(HttpLimits limits) { limits_ = std::move(limits); }
  // Binds the listener ("host:port"; ":port" = every interface; "localhost:port" = 127.0.0.1
  // and ::1); returns the port.
  base::Result<int> Listen(std::string_view address);
  // The port bound, once listening; 0 before.
  int Port() const { return port_.load(); }
  // Accepts connections until Shutdown, each on a thread of its own, within the limits.
  // Errors that pass (EMFILE, ENFILE, ENOMEM, ECONNABORTED ...) are logged and retried after
  // a back-off. Returns the error of the listening socket that ended it (nil after Shutdown).
  base::Error Serve();
  // Stops accepting, ends the open connections and waits for their threads.
  void Shutdown();

 private:
  void ServeConnection(int fd, std::shared_ptr<Acceptor> acceptor);
  base::Error AcceptLoop();
  void CloseListeners();

  Router& router_;
  std::function<bool(int, const sockaddr*, socklen_t)> allow_;
  HttpLimits limits_;
  // Shared with the connections: a taken-over one may give its slot back after Shutdown.
  std::shared_ptr<Acceptor> acceptor_;
  std::vector<int> listen_fds_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  int threads_ = 0;
};

}  // namespace rpc

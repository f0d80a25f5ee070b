// base/rpc/http.h: the request router shared by the RPC port and the debug listener, and a
// small HTTP/1.0 server over plain sockets that serves it.
//
// A route either answers with a page, or takes the connection over (the RPC service does,
// after "CONNECT /_goRPC_"). Another listener (the debug listener) serves the same router
// by parsing a request itself, looking the path up with Find, and for a take-over route
// handing its socket to the route with the bytes it read past the request head.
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

#include "base/error.h"
#include "base/rpc/listener.h"

namespace rpc {

struct HttpRequest {
  std::string method;  // "GET", "CONNECT" ...
  std::string path;    // without the query
  std::string proto;   // "HTTP/1.0"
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

  void HandlePage(std::string path, PageFn fn);
  void HandleTakeover(std::string path, TakeoverFn fn);
  // The route for an exact path; empty when none.
  Route Find(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
};

// The process-wide router.
Router& DefaultRouter();

// Renders a page answer as an HTTP/1.0 response that closes the connection.
std::string RenderResponse(const HttpResponse& r);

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
  // Binds the listener; returns the port.
  base::Result<int> Listen(std::string_view address);
  // Accepts connections until Shutdown, each on a thread of its own, within the limits.
  // Errors that pass (EMFILE, ENFILE, ENOMEM, ECONNABORTED ...) are logged and retried after
  // a back-off. Returns the error of the listening socket that ended it (nil after Shutdown).
  base::Error Serve();
  // Stops accepting, ends the open connections and waits for their threads.
  void Shutdown();

 private:
  void ServeConnection(int fd);
  base::Error AcceptLoop();

  Router& router_;
  std::function<bool(int, const sockaddr*, socklen_t)> allow_;
  HttpLimits limits_;
  std::unique_ptr<Acceptor> acceptor_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  int threads_ = 0;
};

}  // namespace rpc

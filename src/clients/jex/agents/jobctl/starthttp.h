// agents/jobctl/starthttp.h: the debug HTTP listener and its request router.
//
// The listener serves plain HTTP, without time-outs, from the process-wide router. A page
// handler answers a request with a status and a body; a take-over handler receives the
// connection itself once the request head has been read (the job-control RPC service is
// reached this way with "CONNECT /_goRPC_"). Each connection is served on its own thread and
// carries one request (taken-over connections are the handler's for as long as it likes).
// Pages are served to peers on this machine only; take-over handlers check their own peers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <set>
#include <thread>

#include "base/error.h"

namespace agents {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
};

struct HttpReply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class ServeMux {
 public:
  using PageHandler = std::function<HttpReply(const HttpRequest&)>;
  // Owns `fd` from the call on: reads and writes it directly and closes it when done.
  using TakeOverHandler = std::function<void(int fd, const HttpRequest&)>;

  // A pattern ending in "/" serves its whole subtree; others serve the exact path. The
  // longest matching pattern wins.
  void HandleFunc(std::string pattern, PageHandler handler);
  void HandleTakeOver(std::string path, TakeOverHandler handler);

  // What serves `path`: exactly one of the two is set, or neither (404).
  struct Route {
    const PageHandler* page = nullptr;
    const TakeOverHandler* take_over = nullptr;
  };
  Route Find(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, PageHandler, std::less<>> pages_;
  std::map<std::string, TakeOverHandler, std::less<>> take_overs_;
};

// The process-wide default router, with the diagnostics pages under "/debug/pprof/".
ServeMux& DefaultServeMux();

class DebugServer {
 public:
  explicit DebugServer(std::string address) : address_(std::move(address)) {}
  ~DebugServer();
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;

  // Serves `mux` on the address (":6061" = port 6061 on every interface) until Shutdown.
  // Returns the reason the listener ended: a bind error, or "http: Server closed".
  base::Error ListenAndServe(const ServeMux& mux);

  // Stops accepting, drops connections that have not sent a request yet and waits, without a
  // time limit, for the requests being served.
  void Shutdown();

  // The port actually bound (useful with ":0"), once listening; 0 before.
  int Port() const { return port_.load(); }

 private:
  void ServeConnection(int fd, const ServeMux& mux);

  std::string address_;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> port_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable idle_cv_;
  int active_ = 0;
  std::set<int> reading_;  // connections still waiting for their request head
};

// Starts `server` on a thread of its own; when the listener ends its error is logged.
void StartDebugListener(DebugServer& server);

}  // namespace agents

// base/rpc/debug_listener.h: the diagnostics listener of a process, served by the one HTTP
// server (base/rpc/http.h).
//
// Its router holds the diagnostics pages under "/debug/pprof/"; a process may add routes
// (the agent adds its RPC service). Pages are served to peers on this machine only; a
// request head must arrive within 10 s, and at most 256 connections are open at once.
//
//   static rpc::DebugListener debug("localhost:6061");   // 127.0.0.1 and ::1
//   rpc::StartDebugListener(debug, [](const base::Error& err) { log(err); });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rpc/http.h"

namespace rpc {

// The process-wide router of the diagnostics listener, with the pages under "/debug/pprof/".
Router& DebugRouter();

class DebugListener {
 public:
  // `log` receives accept errors; `refused` the path of each page refused to a remote peer.
  explicit DebugListener(std::string address, std::function<void(const std::string&)> log = {},
                         std::function<void(const std::string& path)> refused = {});
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  // Serves `router` on the address ("localhost:6061" = 127.0.0.1 and ::1; ":6061" = every
  // interface) until Shutdown. Returns the reason the listener ended: a bind error, or
  // "http: Server closed".
  base::Error ListenAndServe(Router& router);

  // Stops accepting, drops the connections being served and waits for their threads; a
  // connection taken over by a route is the route's.
  void Shutdown();

  // A request head must arrive within `head`; at most `max_conns` connections are open at
  // once. Call before ListenAndServe.
  void SetLimits(std::chrono::milliseconds head, int max_conns);

  // The port bound (useful with ":0"), once listening; 0 before.
  int Port() const { return port_.load(); }

 private:
  std::string address_;
  HttpLimits limits_;
  std::atomic<int> port_{0};
  std::mutex mu_;
  bool closed_ = false;
  std::unique_ptr<HttpServer> server_;
};

// The command line as "/debug/pprof/cmdline" shows it (NUL-separated): the program and its
// flags, with the value of a flag whose name speaks of a secret hidden, and every argument
// after the flags hidden.
std::string ShownCommandLine(const std::vector<std::string>& argv);

// Serves DebugRouter() with `listener` on a thread of its own; `ended` receives the error
// that ended it.
void StartDebugListener(DebugListener& listener, std::function<void(const base::Error&)> ended);

}  // namespace rpc

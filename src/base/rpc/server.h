// base/rpc/server.h: the server side of Go's net/rpc convention with the gob encoding.
//
// After "CONNECT /_goRPC_" is answered with "HTTP/1.0 200 Connected to Go RPC", requests
// follow on the connection: a Request {ServiceMethod, Seq} and the argument, answered by a
// Response {ServiceMethod, Seq, Error} and the reply. Each call runs on a thread of its own;
// replies are written whole, in the order the calls finish, and the peer matches them by
// Seq. A call to an unknown method is answered with Go's error text and an empty body, and
// the connection stays usable.
//
//   rpc::Server srv;
//   srv.Register<rpc::StopInfo, bool>("Handler.StopRunHandler",
//       [](const rpc::StopInfo& info, bool& reply) -> base::Error { reply = true; return {}; });
//   srv.HandleHTTP(rpc::DefaultRouter());          // "/_goRPC_" and "/debug/rpc"
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "base/gob/gob.h"
#include "base/rpc/http.h"

namespace rpc {

inline constexpr const char* kDefaultRPCPath = "/_goRPC_";
inline constexpr const char* kDefaultDebugPath = "/debug/rpc";
// The status line Go's client waits for after its CONNECT.
inline constexpr const char* kConnected = "200 Connected to Go RPC";

// The header records of the convention.
struct Request {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
};
GOB_STRUCT(Request, ServiceMethod, Seq);

struct Response {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
  std::string Error;
};
GOB_STRUCT(Response, ServiceMethod, Seq, Error);

// The body sent with an error reply: Go's empty struct{}.
struct InvalidRequest {};
GOB_STRUCT_NAMED(InvalidRequest, "", "struct {}");

// What one server lets its connections hold.
struct ServerLimits {
  // A connection with no call running that sends nothing for this long is closed.
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  // The bytes that messages still arriving may hold, over all connections together; a
  // message that does not fit ends its connection.
  std::size_t max_partial_bytes = 64 << 20;
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  template <class Args, class Reply>
  using Method = std::function<base::Error(const Args& args, Reply& reply)>;

  // Offers `fn` as "Service.Method". A non-nil error of fn travels as the call's error
  // text. Fails when the name is not of that form or is taken. Register before serving.
  template <class Args, class Reply>
  base::Error Register(const std::string& service_method, Method<Args, Reply> fn);

  // Sets the limits; call before serving.
  void SetLimits(const ServerLimits& limits);

  // Calls of `service_method` are served only when `allow(fd)` says so for the connection's
  // socket; others are answered with the error "rpc: <method> is not allowed for this
  // caller" (the connection stays usable). Call before serving.
  void RestrictMethod(const std::string& service_method, std::function<bool(int fd)> allow);

  // The bytes held by messages still arriving, over all connections.
  std::size_t PartialBytes() const { return budget_ ? budget_->InUse() : 0; }

  // Serves one connection that has passed the CONNECT exchange, until the peer closes it
  // or Shutdown; waits for its calls to finish, then closes fd. `buffered` holds bytes
  // already read from it.
  void ServeConn(int fd, std::string buffered = {});

  // Answers a take-over request: "405 must CONNECT" unless the method is CONNECT, else the
  // connected line and ServeConn.
  void ServeHTTPConn(int fd, const HttpRequest& req, std::string buffered);

  // Installs the RPC endpoint and the status page on `router`.
  void HandleHTTP(Router& router, const std::string& rpc_path = kDefaultRPCPath,
                  const std::string& debug_path = kDefaultDebugPath);

  // The status page: the services, their methods with argument and reply types, and calls.
  std::string DebugPage() const;

  // Ends every connection being served and waits for them.
  void Shutdown();

 private:
  class Call {
   public:
    virtual ~Call() = default;
    virtual base::Error Run() = 0;
    virtual base::Error EncodeReply(gob::Encoder& enc, std::string& out) = 0;
  };
  template <class Args, class Reply>
  class TypedCall;

  struct MethodEntry {
    std::string arg_type, reply_type;
    std::atomic<std::uint64_t> calls{0};
    std::function<bool(int fd)> allow;  // empty: every caller
    // Reads the argument from the stream; returns the call ready to run.
    std::function<base::Result<std::unique_ptr<Call>>(gob::Decoder&)> read;
  };

  base::Error Add(const std::string& service_method, std::unique_ptr<MethodEntry> m);
  MethodEntry* Lookup(const std::string& service_method, std::string& err) const;

  std::map<std::string, std::map<std::string, std::unique_ptr<MethodEntry>>> services_;
  ServerLimits limits_;
  std::unique_ptr<gob::ByteBudget> budget_ = std::make_unique<gob::ByteBudget>(ServerLimits{}.max_partial_bytes);
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> conns_;
  int serving_ = 0;
  bool stopping_ = false;
};

template <class Args, class Reply>
class Server::TypedCall : public Server::Call {
 public:
  explicit TypedCall(const Method<Args, Reply>* fn) : fn_(fn) {}
  base::Error Run() override { return (*fn_)(args, reply); }
  base::Error EncodeReply(gob::Encoder& enc, std::string& out) override { return enc.Encode(out, reply); }
  Args args{};
  Reply reply{};

 private:
  const Method<Args, Reply>* fn_;
};

template <class Args, class Reply>
base::Error Server::Register(const std::string& service_method, Method<Args, Reply> fn) {
  auto m = std::make_unique<MethodEntry>();
  m->arg_type = gob::TypeOf<Args>()->go_string;
  m->reply_type = "*" + gob::TypeOf<Reply>()->go_string;
  auto shared = std::make_shared<Method<Args, Reply>>(std::move(fn));
  m->read = [shared](gob::Decoder& dec) -> base::Result<std::unique_ptr<Call>> {
    auto call = std::make_unique<TypedCall<Args, Reply>>(shared.get());
    if (base::Error err = dec.Decode(call->args); err) return base::Fail(err);
    return std::unique_ptr<Call>(std::move(call));
  };
  return Add(service_method, std::move(m));
}

}  // namespace rpc

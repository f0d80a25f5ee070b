// base/rpc/client.h: the client side of Go's net/rpc convention over HTTP CONNECT.
//
//   auto c = rpc::Client::DialHTTP("localhost:65000");
//   if (!c) return c.error();
//   bool reply = false;
//   base::Error err = (*c)->Call("Handler.VolumeStateHandler", rpc::VolumeOfflineReq{"vol1", true}, reply);
//
// Calls may be made from several threads at once; each waits for its own reply (matched
// by Seq). An error the server returned reads as its text; a broken connection fails every
// waiting call, and later calls fail with "connection is shut down".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/gob/gob.h"

namespace rpc {

class Client {
 public:
  // Connects to address ("host:port"), sends "CONNECT <path> HTTP/1.0" and waits for Go's
  // connected line.
  static base::Result<std::unique_ptr<Client>> DialHTTP(std::string_view address,
                                                        std::string_view path = "/_goRPC_");
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  template <class Args, class Reply>
  base::Error Call(std::string_view service_method, const Args& args, Reply& reply) {
    return CallErased(
        service_method,
        [&](gob::Encoder& enc, std::string& out) { return enc.Encode(out, args); },
        [&](gob::Decoder& dec) { return dec.Decode(reply); });
  }

  // Ends the connection; calls still waiting fail with "connection is shut down".
  void Close();

 private:
  using EncodeFn = std::function<base::Error(gob::Encoder&, std::string&)>;
  using DecodeFn = std::function<base::Error(gob::Decoder&)>;
  struct Pending {
    DecodeFn decode;
    bool done = false;
    base::Error err;
  };

  Client(int fd, std::string buffered);
  base::Error CallErased(std::string_view method, const EncodeFn& enc, const DecodeFn& dec);
  void ReadLoop();
  void FailAll(const base::Error& err);

  int fd_;
  std::string buffered_;
  std::mutex send_mu_;
  gob::Encoder enc_;
  std::string out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t seq_ = 0;
  std::map<std::uint64_t, Pending*> pending_;
  bool closing_ = false;
  bool shutdown_ = false;
  std::thread reader_;
};

}  // namespace rpc

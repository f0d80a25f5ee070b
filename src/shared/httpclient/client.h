// shared/httpclient/client.h: the HTTPS client of every REST call to the lmq server.
//
// One Client serves the whole process and any number of threads at once. Its idle
// connections live in one pool shared by all requests, each used by one request at a time,
// so sequential calls to a server reuse one connection. Trust is limited to the roots it was built with (never the system's store);
// it presents one client certificate; HTTP/1.1 only, TLS 1.2 to 1.3, no proxy.
//
//   auto client = httpclient::Client::Create(settings, tls);   // see init_client.h for the agent's
//   auto resp = (*client)->Post({.url = url, .headers = {{"Authorization", token}}, .body = json});
//   if (!resp) ...transport failure (no response)...  else resp->status, resp->body
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httpclient {

using Header = std::pair<std::string, std::string>;

// Limits of the client; the defaults are the agent's.
struct Settings {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(300)};  // whole request
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};   // TCP connect
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  std::chrono::seconds keepalive_interval{30};                           // TCP keep-alive
  std::chrono::seconds idle_timeout{60};          // an idle connection is closed after this
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(1)};
  long max_idle_connections = 100;                // idle connections kept, in all
};

// The TLS identity and trust of a client, as PEM texts.
struct TlsMaterial {
  std::string trusted_roots_pem{};  // every CERTIFICATE block is trusted; other text is ignored
  std::string cert_chain_pem{};     // the client certificate first, then its chain; may be empty
  std::string key_pem{};            // the client certificate's private key
};

struct Request {
  std::string url{};
  std::vector<Header> headers{};  // sent as given; no Content-Type unless listed here
  std::string_view body{};      // sent from the caller's memory, which must outlive the call
  // When set, the reply body is written here (up to its size; the rest is read and dropped)
  // instead of into Response::body.
  std::span<char> body_into{};
};

struct Response {
  long status = 0;
  std::string status_text;       // "404 Not Found", as the status line gives it
  std::vector<Header> headers;   // the final reply's headers, names as the server wrote them
  std::string body;              // the whole reply body (empty when body_into was used)
  std::size_t body_size = 0;     // bytes of the body received (all of them, also when cut)

  // The first value of a header, by name without regard to case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// Sets libcurl up for the process, once (later calls do nothing), with the client's memory
// functions (block_cache.h). A program calls it before any other libcurl call of its own, as
// Client::Create does; libcurl set up by another first keeps the C library's functions.
void InitCurl();

class Client {
 public:
  // Builds a client. Fails when the certificate and key do not form a pair or do not parse.
  static base::Result<std::shared_ptr<Client>> Create(const Settings& settings, const TlsMaterial& tls);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one POST and reads the whole reply. An error means no response arrived (a
  // transport failure); any status, good or bad, is a response. Thread-safe.
  base::Result<Response> Post(const Request& request) const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpclient

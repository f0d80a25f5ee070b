// shared/httpclient/rest.h: the shape of a REST call to the lmq server and its retry convention.
//
// Every call is a POST to scheme + address + "/api/v1/" + service path, with a JSON body
// (unless the caller says otherwise) and "Authorization" carrying the access token as it
// is. A call keeps ONE attempt counter, starting at 0, shared by every kind of failure:
//   - no response (transport failure): sent again while counter <= limits.transport;
//   - 503 or 504: sent again after limits.busy_pause while counter <= limits.busy;
//   - every other status, 400 and 429 included, is returned at once for the caller to judge.
// The counter grows by one at each resend, so with transport = 3 a call is sent at most 5
// times on transport failures alone.
//
//   auto resp = httpclient::SendWithRetry(*client, {.transport = 3, .busy = 5}, [&](int) {
//     return httpclient::MakeRequest({.host = servers.PolicyServer, .path = "policy/agents/register",
//                                     .token = httpclient::AuthToken().Load()}, body);
//   });
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/httpclient/client.h"
#include "shared/httpclient/scheme.h"

namespace httpclient {

struct RestCall {
  std::string scheme = UrlScheme;
  std::string host{};                          // host or host:port
  std::string path{};                          // the service path under "/api/v1/"
  std::string content_type = "application/json";  // empty: no Content-Type header
  bool authorize = true;                       // send "Authorization"
  std::string token{};                         // its value, unchanged
  std::vector<Header> extra_headers{};
};

// scheme + host + "/api/v1/" + path
std::string RestUrl(std::string_view scheme, std::string_view host, std::string_view path);

// The request of one send; body must outlive it.
Request MakeRequest(const RestCall& call, std::string_view body);

// The limits of one call (each REST call sets its own).
struct RetryLimits {
  int transport = 3;                                         // resend while counter <= this
  base::Clock::Duration transport_pause = std::chrono::seconds(0);
  int busy = 5;                                              // 503/504: resend while counter <= this
  base::Clock::Duration busy_pause = std::chrono::seconds(1);
};

// Called before a resend; attempt is the counter before it grows.
struct RetryHooks {
  std::function<void(int attempt, const base::Error& err)> on_transport_retry{};
  std::function<void(int attempt, const Response& busy)> on_busy_retry{};
};

struct CallOutcome {
  base::Result<Response> response;  // the last response, or the last transport failure
  int sends = 0;                    // how many times the request went out
};

// Sends the request that build(attempt) makes, resending by the convention above. Waits go
// through clock.
CallOutcome SendWithRetry(const Client& client, const RetryLimits& limits,
                          const std::function<Request(int attempt)>& build,
                          base::Clock& clock = base::Clock::Real(), const RetryHooks& hooks = {});

// 503 and 504: the server is busy; worth a resend.
inline bool IsBusy(long status) { return status == 503 || status == 504; }

// The success rule of the calls that accept any status below 300: every status from 300 up
// is a failure, also 511 and above (a failure is never reported as success).
inline bool IsErrorStatus(long status) { return status >= 300; }

}  // namespace httpclient

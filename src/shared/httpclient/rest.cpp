/*
 * Assembles REST requests for the lmq server and sends them with the shared retry counter.
 * MakeRequest turns a RestCall into a Request whose URL comes from RestUrl. SendWithRetry calls
 * the caller's builder once per send and decides from each outcome whether to pause and resend.
 */
#include "shared/httpclient/rest.h"

namespace httpclient {

std::string RestUrl(std::string_view scheme, std::string_view host, std::string_view path) {
  std::string url;
  // 8 is the length of "/api/v1/", so the single reserve covers the whole URL.
  url.reserve(scheme.size() + host.size() + 8 + path.size());
  url.append(scheme).append(host).append("/api/v1/").append(path);
  return url;
}

Request MakeRequest(const RestCall& call, std::string_view body) {
  Request req;
  req.url = RestUrl(call.scheme, call.host, call.path);
  req.body = body;
  req.headers.reserve(2 + call.extra_headers.size());
  // Header order is fixed: Content-Type, then Authorization, then the extras in the order given.
  if (!call.content_type.empty()) req.headers.emplace_back("Content-Type", call.content_type);
  // The token goes out exactly as stored, with no "Bearer" prefix added.
  if (call.authorize) req.headers.emplace_back("Authorization", call.token);
  req.headers.insert(req.headers.end(), call.extra_headers.begin(), call.extra_headers.end());
  return req;
}

CallOutcome SendWithRetry(const Client& client, const RetryLimits& limits,
                          const std::function<Request(int attempt)>& build, base::Clock& clock,
                          const RetryHooks& hooks) {
  // The first send happens before the loop, with attempt 0, so sends starts at 1.
  CallOutcome out{client.Post(build(0)), 1};
  // The counter at each check is the number of sends minus one. With transport = 3, failures
  // resend at 0 to 3 and stop at 4, which makes 5 sends.
  for (int attempt = 0;; ++attempt) {
    if (!out.response) {
      if (attempt > limits.transport) return out;
      if (hooks.on_transport_retry) hooks.on_transport_retry(attempt, out.response.error());
      // A zero transport pause skips the clock entirely. The busy pause below is always slept.
      if (limits.transport_pause > base::Clock::Duration::zero()) clock.SleepFor(limits.transport_pause);
    } else {
      // With busy = 5, busy replies resend at counters 0 to 5 and the seventh reply is returned.
      if (!IsBusy(out.response->status) || attempt > limits.busy) return out;
      if (hooks.on_busy_retry) hooks.on_busy_retry(attempt, *out.response);
      clock.SleepFor(limits.busy_pause);
    }
    // build receives the new counter, so the builder sees 0, 1, 2 and so on in order.
    out.response = client.Post(build(attempt + 1));
    ++out.sends;
  }
}

}  // namespace httpclient

/*
 * Resends a POST, rebuilt by a callback each time, with a sleep between tries. It stops when a
 * reply other than 503/504 arrives or when the caller's attempt counter passes the rule's limit.
 * Also builds the https URLs the tasks send to.
 */
#include "clients/jex/agents/recall/lmq_task_retry.h"

#include "shared/qlog/qlog.h"

namespace shared {

base::Result<httpclient::Response> LmqTaskRetry(const httpclient::Client& client,
                                                const std::function<httpclient::Request()>& build,
                                                int& counter, const LmqRetryRule& rule,
                                                std::string_view name, base::Clock& clock) {
  for (;;) {
    auto resp = client.Post(build());
    if (!resp) {
      // With transport_limit 3 and the counter starting at 0, failures at counters 0 to 3 are
      // retried; the fifth failure sees 4 > 3 and returns its error.
      if (counter > rule.transport_limit) return resp;
      clock.SleepFor(rule.transport_pause);
      qlog::Debugf("%s: Will retry sending request to KIV, received err: %s\n", name, resp.error().Text());
      ++counter;
      continue;
    }
    // Both kinds of retry raise the same counter, so transport retries already spent use up busy
    // retries.
    if ((resp->status == 503 || resp->status == 504) && counter <= rule.busy_limit) {
      clock.SleepFor(rule.busy_pause);
      qlog::Debugf("%s: Will retry sending request to KIV, received 504 (Gateway Timeout) error. \n", name);
      ++counter;
      continue;
    }
    return resp;
  }
}

std::string LmqTaskUrl(std::string_view host, std::string_view path) {
  std::string url = "https://";
  url.append(host).append(path);
  return url;
}

}  // namespace shared

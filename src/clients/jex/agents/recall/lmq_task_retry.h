// agents/recall/lmq_task_retry.h: the retry rule of the recall REST tasks (LmqTaskRetry).
//
// One attempt counter per task execution, starting at 0, shared by every kind of retry and
// kept when the task moves on to the next server:
//   - no reply: while the counter is at most 3, sleep 100 ms and send to the same host again;
//     otherwise give up on this host (the transport error is returned);
//   - 503 or 504: while the counter is at most `busy_limit` (6; the file delete 10), sleep
//     `busy_pause` (100 ms; the file delete 1 s) and send again; otherwise the reply is
//     returned like any other;
//   - any other reply is returned at once for the task to judge.
#pragma once

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "shared/httpclient/client.h"

namespace shared {

struct LmqRetryRule {
  int transport_limit = 3;
  int busy_limit = 6;
  base::Clock::Duration transport_pause = std::chrono::milliseconds(100);
  base::Clock::Duration busy_pause = std::chrono::milliseconds(100);
};

// Sends the request that `build` makes (afresh for every send) until the rule says stop;
// `counter` is the execution's attempt counter. `name` labels the debug lines.
base::Result<httpclient::Response> LmqTaskRetry(const httpclient::Client& client,
                                                const std::function<httpclient::Request()>& build,
                                                int& counter, const LmqRetryRule& rule,
                                                std::string_view name, base::Clock& clock);

// "https://" + host + path; the recall tasks always use the literal scheme.
std::string LmqTaskUrl(std::string_view host, std::string_view path);

}  // namespace shared

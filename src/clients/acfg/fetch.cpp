// Fetching the configuration at start-up, with its back-off of up to seven days.
#include <chrono>

#include "base/gofmt.h"
#include "clients/acfg/acfg.h"
#include "clients/discovery/agt_config.h"
#include "shared/qlog/qlog.h"

namespace acfg {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr seconds kFirstWait{120};

}  // namespace

// Calls fetch until it succeeds, sleeping on clock between tries. Elapsed time runs from the first
// try and includes time spent in fetch. An error is returned only once more than 168 hours have
// passed.
base::Error FetchWithBackoff(const FetchFn& fetch, discovery::AgtKivInfo& record, base::Clock& clock) {
  const base::Clock::TimePoint start = clock.Now();
  seconds wait = kFirstWait;
  for (;;) {
    base::Error err = fetch(record);
    if (!err) return {};
    qlog::Errorf("Unable to fetch agent configuration from KIV, going to sleep for %d seconds. Error = %v",
                 wait.count(), err);
    clock.SleepFor(wait);
    // Ignoring fetch time, sleeps of 120, 240, 480, 960 and 1920 seconds add up to 3720 seconds,
    // just over an hour, so the next wait becomes one hour. Hourly waits last until 24 hours have
    // passed, then daily waits until 168 hours.
    const double elapsed_hours = std::chrono::duration<double, std::ratio<3600>>(clock.Now() - start).count();
    if (elapsed_hours < 1) {
      wait *= 2;
    } else if (elapsed_hours <= 24) {
      wait = hours(1);
    } else if (elapsed_hours <= 168) {
      wait = hours(24);
    } else {
      return base::Error::New(base::Sprintf("configuration server unreachable for seven days; the last attempt: %v", err));
    }
  }
}

void GetMyConfigfromKiv(const httpclient::Client& client, const discovery::KivInfo& info,
                        discovery::AgtKivInfo& record, base::Clock& clock) {
  // Only the first configuration server is tried. With none known, every attempt fails, so the
  // whole back-off runs before the process exits with 255.
  const FetchFn fetch = [&](discovery::AgtKivInfo& r) -> base::Error {
    if (info.ConfigServers.empty()) return base::Error::New("no configuration server is known");
    return discovery::GetAgtConfig(client, info.ConfigServers.front(), info.ServerName, r);
  };
  if (base::Error err = FetchWithBackoff(fetch, record, clock)) {
    qlog::Warn("Unable to fetch agent configuration from KIV. Shutting down.");
    qlog::StderrLine(base::Sprintf("Unable to fetch agent configuration from KIV, giving up: %v", err));
    qlog::Exit(255);
  }
}

discovery::AgtKivInfo AgentCfgInit(const httpclient::Client& client, const discovery::KivInfo& info,
                                   base::Clock& clock) {
  discovery::AgtKivInfo cfg;
  GetMyConfigfromKiv(client, info, cfg, clock);
  // cfg is compared with the current record before SetCurrentAgentConfig replaces it. At start-up
  // that record is DefaultAgentConfig, so the logged changes are relative to it.
  CompareAndUpdate(cfg);
  SetCurrentAgentConfig(cfg);
  return cfg;
}

}  // namespace acfg

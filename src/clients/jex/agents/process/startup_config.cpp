/*
 * Runs the agent's start-up steps in order: it finds the configuration servers through discovery,
 * fetches the agent configuration from them and applies it, then registers with the port that
 * configuration set. DiscoverServer fills the Registration that ConfigureAgent reads through
 * ConfigUpdates. ConfigureAgent sets the port that RegisterAgent sends, so the three must run in
 * that order.
 */
#include "clients/jex/agents/process/startup_config.h"

#include <chrono>
#include <thread>

#include "base/gofmt.h"

#include "clients/acfg/acfg.h"
#include "clients/discovery/discovery.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/process/register.h"
#include "clients/jex/agents/process/update_agent_config.h"
#include "shared/httpclient/init_client.h"
#include "shared/qlog/qlog.h"

namespace agents {

void DiscoverServer(Registration& reg, base::Clock& clock) {
  std::chrono::seconds wait(120);
  // Two failed lookups end the process: the first sleeps 120 s and retries, the second sleeps 240
  // s and then exits with status 32.
  for (int failures = 0;;) {
    discovery::Ombr lookup;
    auto info = discovery::DiscoveryMyKIV("", lookup);
    if (info) {
      reg.kiv_info = *std::move(info);
      break;
    }
    qlog::Errorf("Unable to fetch KIV configuration with error %v, going to sleep for %d seconds.", info.error(),
                 wait.count());
    clock.SleepFor(wait);
    if (++failures >= 2) {
      qlog::Errorf("Unable to fetch KIV configuration, Giving up!!! Shutting down....");
      qlog::StderrLine(base::Sprintf("Unable to fetch KIV configuration, giving up: %v", info.error()));
      qlog::Exit(32);
    }
    wait *= 2;
  }
  qlog::Infof("Kiv info from discovery %v\n", reg.kiv_info);
}

void ConfigureAgent(ConfigUpdates& updates, base::Clock& clock) {
  AgentEnv& env = updates.registration.env;
  const discovery::AgtKivInfo cfg = acfg::AgentCfgInit(*httpclient::HttpClient(), updates.registration.kiv_info, clock);
  if (cfg.Asi.AgentsIsEnabled == "no") {  // exactly "no" here; an update compares without case
    qlog::Info("Agent is disable by administrator. Shutting down.");
    qlog::Exit(0);
  }
  // The local copy is written and synced in the background; the service need not wait.
  RefreshLocalConfigCopy(updates, cfg, env.background);
  env.SetPort(cfg.Asi.AgtPort);
}

void RegisterAgent(Registration& reg, base::Clock& clock) {
  // A truthy result from RegisterWithLMQ means the registration failed; the retry then runs in the
  // background so that start-up does not block on it.
  if (RegisterWithLMQ(reg, reg.env.Port(), clock)) {
    StartRegistrationRetry(reg, clock);
  }
}

}  // namespace agents

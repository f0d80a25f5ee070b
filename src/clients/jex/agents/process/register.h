// agents/process/register.h: registration of the agent and its cluster resources with the lmq server.
//
// One POST to "<PolicyServer>/api/v1/policy/agents/register" per name, with the body
//   {"name": ..., "iscluster": ..., "host": "<certificate name>:<agent port>",
//    "fdn": ..., "capabilities": [the -capabilities flag split at commas]}
// One attempt counter per call, shared by every name and every kind of failure: no response
// is sent again at once while it is 3 or less, a 503/504 after 1 s while it is 5 or less.
// Any other status from 300 up fails the call.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "clients/discovery/discovery.h"
#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

// What registration with lmq reads and keeps: the agent's context (its -capabilities flag,
// its port, its background threads and shutdown signal), the discovery record of start-up and
// this server's directory name as the last registration read it. The Agent context owns one.
class Registration {
 public:
  explicit Registration(AgentEnv& env) : env(env) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  AgentEnv& env;
  // The discovery record of start-up (set once, before other threads start).
  discovery::KivInfo kiv_info;

  // This server's directory name, as the last registration read it.
  std::string LocalServerName() const;
  void SetLocalServerName(std::string name);

 private:
  mutable std::mutex mu_;
  std::string local_server_name_;
};

// Logs in for tokens (starting a token refresher) and registers this server, then the cluster
// resources running on this node, in that order. Stops at the first failure.
base::Error RegisterWithLMQ(Registration& reg, const std::string& port, base::Clock& clock = base::Clock::Real());

// Registers one cluster resource (a virtual server name) with the current token and the
// current agent port.
base::Error RegisterResourceWithLMQ(Registration& reg, const std::string& name, base::Clock& clock = base::Clock::Real());

// The retry loop of a failed registration: `attempt` at once, then after 240 s, 480 s, ...
// (each wait twice the one before, saturating at the largest wait the clock can represent).
// Returns nil on success, the 102nd attempt's error when the attempts are used up, and an
// error with code kAborted once `stop` (when given) has closed during a wait.
base::Error RetryLoop(const std::function<base::Error()>& attempt, base::Clock& clock,
                      const base::StopSignal* stop = nullptr);

// RetryLoop with RegisterWithLMQ at the agent port current at each attempt (a port changed by
// a configuration update meanwhile is the one registered). When the attempts are used up logs
// "Failed to contact KIV server, giving up, exiting !!!" and ends the process with status 1.
// Ends without a word once `stop` (when given) closes. Runs on the caller's thread: start it
// on a thread of its own; `reg`, `clock` and `stop` must outlive it.
void RetryRegisterWithLMQ(Registration& reg, base::Clock& clock = base::Clock::Real(),
                          const base::StopSignal* stop = nullptr);

// Starts RetryRegisterWithLMQ on a background thread of the registration's agent context,
// which ends it at shutdown and joins it; `reg` and `clock` must outlive that thread.
void StartRegistrationRetry(Registration& reg, base::Clock& clock);

}  // namespace agents

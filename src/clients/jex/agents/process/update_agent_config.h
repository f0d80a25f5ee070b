// agents/process/update_agent_config.h: the body of the job-control method Handler.UpdateAgentConfig.
#pragma once

#include <future>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/rpc/server.h"
#include "clients/discovery/agt_kiv_info.h"
#include "clients/jex/agents/jobctl/threads.h"
#include "clients/jex/agents/process/register.h"

namespace agents {

// The configuration updates of the running agent: start-up's refresh of the local copy, which
// an update waits for, and the mutex that keeps two updates apart. The Agent context owns one.
struct ConfigUpdates {
  explicit ConfigUpdates(Registration& reg) : registration(reg) {}
  ConfigUpdates(const ConfigUpdates&) = delete;
  ConfigUpdates& operator=(const ConfigUpdates&) = delete;

  // What registers again when an update changes the agent port; its context holds the port.
  Registration& registration;
  // Start-up's refresh of the local copy, once started: set before the job-control service
  // runs, only read after.
  std::shared_future<void> startup_copy;
  std::mutex mu;  // two updates never interleave their file write, apply and port change
};

// Writes the local copy (on failure: the refusal FixedReply::kInternalError400 "Error while
// writing to agent config ipc file", and nothing applied), applies the configuration and stores
// it as current, registers again when it changes a known agent port (in the background when
// that fails) and, when "agentisenabled" is "no" in any case, stops the service 10 s later
// through systemctl. Updates are applied one at a time.
base::Error UpdateAgentConfig(ConfigUpdates& updates, const discovery::AgtKivInfo& cfg,
                              base::Clock& clock = base::Clock::Real());

// Start-up's refresh of the local copy (CheckAndUpdateIPCConf with `cfg`; a failure is logged
// at debug level) on a thread of `threads`, so that the service does not wait for the file's
// write and sync. An update above waits for it before writing the file, so the copy never
// goes back to the start-up configuration. Called once, before the job-control service runs.
void RefreshLocalConfigCopy(ConfigUpdates& updates, discovery::AgtKivInfo cfg, ThreadGroup& threads);

// Registers "Handler.UpdateAgentConfig" (AgtKivInfo in, RPCResp out) on the job-control
// service: the body above on `updates`; its error becomes the reply (ReplyFor), success the
// all-zero reply.
base::Error RegisterConfigUpdateMethod(rpc::Server& srv, ConfigUpdates& updates);

}  // namespace agents

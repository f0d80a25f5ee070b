// agents/process/agent_context.h: the Agent context, what the entry builds first and owns
// until the process ends.
//
// The rooms below the entry never reach up for these: the entry fills the part they share
// (AgentEnv, with the stages AgentStages builds from it) and installs it, and hands the other
// parts to their users as arguments (the tier room to the tier methods, the volume states and
// the scanner's address to the event socket), before any thread that uses them starts. At
// shutdown it stops and joins the threads it started, in order (process/agent.cpp).
#pragma once

#include <memory>

#include "clients/jex/agents/flip/flipHandler.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/rpcManager.h"
#include "clients/jex/agents/process/ipcserv_kbp.h"
#include "clients/jex/agents/process/register.h"
#include "clients/jex/agents/process/update_agent_config.h"
#include "clients/jex/agents/tier/tierHandler.h"

namespace agents {

// The stages of this build for the agent `env`: the migration and recall runs with their
// per-file work, chunk upload, move-on-modify, the shadow-volume flip's per-file work and
// directory completion. Each works on `env` (its pools, its tables, its clock), which outlives
// them. Tests that run whole jobs build them from their own context too.
Stages AgentStages(AgentEnv& env);

struct Agent {
  AgentEnv env;    // flags, shutdown signal, worker count, port, stages, queues, tables, pools
  // Registration with lmq (the discovery record, this server's name) and the configuration
  // updates (start-up's local copy, one update at a time).
  Registration registration{env};
  ConfigUpdates config{registration};
  TierRoom tiers;  // the tier requests' server sockets and per-primary locks
  // The running flips and their threads; stopped (waited for) at shutdown before the pools.
  FlipRoom flips{tiers};
  // The event socket of the file-sharing server, once started; stopped and joined at shutdown.
  std::unique_ptr<KbpEventServer> events;
  // The job-control service: its method table and RPC server, served by `rpc` and by the
  // debug listener.
  JobControlService service{env};
  // The job-control RPC service on port 65300, once started; shut down and joined at shutdown.
  std::unique_ptr<JobControlListener> rpc;
};

}  // namespace agents

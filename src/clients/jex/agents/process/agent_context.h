// agents/process/agent_context.h: the Agent context, what the entry builds first and owns
// until the process ends.
//
// The rooms below the entry never reach up for these: the entry installs the values they read
// (AgentEnv) and hands the stage operations to the job control (RoadOps) before any thread
// that uses them starts.
#pragma once

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/road.h"

namespace agents {

// The stage operations of this build: the tree walk, per-file migration and recall, chunk
// upload, directory completion, epochs, the stand-ins of the stages still to come, and the
// registration of a cluster resource. Tests that run whole jobs install them too.
RoadOps AgentStages();

struct Agent {
  AgentEnv env;                    // flags, shutdown signal, worker count, port
  RoadOps stages = AgentStages();  // what the workers and job runs hand their work to
};

}  // namespace agents

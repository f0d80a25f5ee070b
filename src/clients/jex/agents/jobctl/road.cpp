/*
 * Returns the stage table of the installed agent context.
 */
#include "clients/jex/agents/jobctl/road.h"

#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {

RoadOps& Road() { return CurrentEnv().stages; }

}  // namespace agents

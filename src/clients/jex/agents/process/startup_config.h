// agents/process/startup_config.h: the start-up steps that find the lmq server, take the agent's
// configuration from it and register the agent.
#pragma once

#include "base/clock.h"
#include "clients/jex/agents/process/update_agent_config.h"

namespace agents {

// Discovers the configuration servers through the directory and keeps the record in `reg`. On
// a failure waits 120 s and tries once more; after a second failure and a wait of 240 s ends
// the process with status 32.
void DiscoverServer(Registration& reg, base::Clock& clock = base::Clock::Real());

// Fetches and applies the configuration (ends the process with status 255 when the server
// stays unreachable for seven days, with status 0 when the configuration disables the agent),
// starts the refresh of the local copy in the background (RefreshLocalConfigCopy) and sets
// the agent port of the registration's context.
void ConfigureAgent(ConfigUpdates& updates, base::Clock& clock = base::Clock::Real());

// Registers the agent; on failure starts the background retry and returns at once.
void RegisterAgent(Registration& reg, base::Clock& clock = base::Clock::Real());

}  // namespace agents

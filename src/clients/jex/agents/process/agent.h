// agents/process/agent.h: the entry of the agent.
//
// The entry builds the Agent context (agent_context.h), brings the agent up in a fixed order
// on the main thread, waits for SIGINT or SIGTERM and takes it down again in order.
#pragma once

namespace agents {

// The program entry of kivagents: returns the exit status, or ends the process itself where
// an exit is immediate.
int Main(int argc, char** argv);

}  // namespace agents

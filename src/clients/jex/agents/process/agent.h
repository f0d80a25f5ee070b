// agents/process/agent.h: the process-wide values of the agent and its entry.
//
// The entry brings the agent up in a fixed order on the main thread, waits for SIGINT or
// SIGTERM and takes it down again in order. The values below are set during start-up and read
// by every other part of the agent.
#pragma once

#include <cstdint>
#include <string>

#include "base/stop_signal.h"
#include "base/wait_group.h"

namespace agents {

// The command-line flags, parsed once at start-up, read-only afterwards.
struct AgentFlags {
  std::int64_t njob = 10;
  std::int64_t nfile = 50;
  std::int64_t nchunk = 100;
  std::int64_t npxtjob = 5;
  std::int64_t npxtfile = 25;
  std::int64_t nttl = 2;
  std::int64_t ndir = 10000;
  std::int64_t maxprocs = 0;
  std::string capabilities = "differentialScan,migration,dryRun";
  std::int64_t chunksize = 4096;  // kilobytes
  bool two_pass_migration = false;
};
const AgentFlags& Flags();

// The one-shot shutdown signal: closed once by ShutdownAgent, waking every waiter.
base::StopSignal& ShutdownCh();
// Counts the running dispatcher-pool workers; shutdown waits for it to drop to zero.
base::WaitGroup& WorkerWaitGroup();

// The agent port text from the applied configuration (safe from any thread).
std::string AgentPort();
void SetAgentPort(std::string port);

// The program entry of kivagents: returns the exit status, or ends the process itself where
// an exit is immediate.
int Main(int argc, char** argv);

}  // namespace agents

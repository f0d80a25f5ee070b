// agents/jobctl/agent_env.h: the values of the running agent that the rooms below the entry
// read: its flags, its shutdown signal, the count of running pool workers and its port.
//
// The entry's Agent context (process/agent_context.h) owns one AgentEnv and installs it once,
// before any thread that reads it starts. Until then (tests, tools) the accessors read a
// default set: the flags' defaults, an open shutdown signal, an empty port.
#pragma once

#include <cstdint>
#include <mutex>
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

class AgentEnv {
 public:
  AgentFlags flags;
  // The one-shot shutdown signal: closed once by the entry's shutdown, waking every waiter.
  base::StopSignal shutdown;
  // Counts the running dispatcher-pool workers; shutdown waits for it to drop to zero.
  base::WaitGroup workers;

  // The agent port text from the applied configuration (safe from any thread).
  std::string Port() const;
  void SetPort(std::string port);

 private:
  mutable std::mutex port_mu_;
  std::string port_;
};

// Makes `env` the values every accessor below reads. Called once by the entry, before the
// threads that read them start; `env` must outlive them.
void InstallAgentEnv(AgentEnv& env);

const AgentFlags& Flags();
base::StopSignal& ShutdownCh();
base::WaitGroup& WorkerWaitGroup();
std::string AgentPort();
void SetAgentPort(std::string port);

}  // namespace agents

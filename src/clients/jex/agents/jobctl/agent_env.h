// agents/jobctl/agent_env.h: the values of the running agent that the rooms below the entry
// read: its flags, its shutdown signal, the count of running pool workers, its port, its clock
// and the chunk size of migration and recall.
//
// The entry's Agent context (process/agent_context.h) owns one AgentEnv and installs it once,
// before any thread that reads it starts. Until then (tests, tools) the accessors read a
// default set: the flags' defaults, an open shutdown signal, an empty port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/jobctl/worker.h"
#include "clients/jex/shared/chunk_buffer_pool.h"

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

  // The clock of every pause and "now" of migration, recall, epochs and tiers: the real clock
  // unless the owner hands another (tests: a fake). A clock handed here must outlive every
  // thread that may read it, i.e. the threads of the runs and recalls it serves.
  base::Clock& Clock() const { return *clock_.load(std::memory_order_acquire); }
  void SetClock(base::Clock& clock) { clock_.store(&clock, std::memory_order_release); }

  // The chunk size of migration and recall in bytes: the flag chunksize (KiB) times 1024.
  std::int64_t ChunkBytes() const { return flags.chunksize * 1024; }

  // The idle queue of the chunk workers that a migrating file feeds; null: the process
  // dispatcher's. Set before any file migrates.
  IdleQueue* chunk_workers = nullptr;

  // The chunk buffers of migration and recall: buffers of ChunkBytes() or of
  // shared::ChunkBufferSize, whichever is larger, made on first use (after the flags are set).
  shared::ChunkBufferPool& ChunkBuffers();

  // The agent port text from the applied configuration (safe from any thread).
  std::string Port() const;
  void SetPort(std::string port);

 private:
  std::atomic<base::Clock*> clock_{&base::Clock::Real()};
  std::once_flag buffers_once_;
  std::unique_ptr<shared::ChunkBufferPool> buffers_;
  mutable std::mutex port_mu_;
  std::string port_;
};

// Makes `env` the values every accessor below reads. Called once by the entry, before the
// threads that read them start; `env` must outlive them. Returns the set installed before
// (null: the default set), which a test that installs its own hands to RestoreAgentEnv.
AgentEnv* InstallAgentEnv(AgentEnv& env);
void RestoreAgentEnv(AgentEnv* previous);

const AgentFlags& Flags();
base::StopSignal& ShutdownCh();
base::WaitGroup& WorkerWaitGroup();
std::string AgentPort();
base::Clock& AgentClock();
// The installed set itself.
AgentEnv& CurrentAgentEnv();
std::int64_t ChunkBytes();
shared::ChunkBufferPool& ChunkBufferPool();
void SetAgentPort(std::string port);

}  // namespace agents

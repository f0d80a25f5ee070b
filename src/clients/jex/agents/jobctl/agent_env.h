// agents/jobctl/agent_env.h: the state of the running agent that the rooms from the job control
// up share: its flags, its shutdown signal, the count of running pool workers, its port, its
// clock, the chunk size and chunk-buffer pool of migration and recall, the bound on a
// migration's chunk uploads in flight, the stages,
// the item queues, the run and policy tables, the peers allowed on the job-control service,
// the volume states, the background threads and the dispatcher with its pools.
//
// The entry's Agent context (process/agent_context.h) owns one AgentEnv and installs it,
// before any thread that reads it starts. Until then (tools) the accessors read a default
// set: the flags' defaults, an open shutdown signal, an empty port, empty tables. A test
// builds an AgentEnv of its own and installs it with ScopedAgentEnv.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/shared/chunk_buffer_pool.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/primary_claims.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/rpc_peers.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "clients/jex/agents/jobctl/threads.h"
#include "clients/jex/agents/jobctl/upload_slots.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volevent.h"
#include "shared/pool/pool.h"
#include "shared/vfs/mount_table.h"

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

// The recall's three worker pools (started and stopped by recall/recalldispatcher.h) and
// their worker counts, read from the environment once at start-up.
struct RecallPools {
  int chunk_list_workers = 10;
  int download_workers = 20;
  int write_workers = 20;
  std::unique_ptr<pool::WorkerPool> chunk_list, download, write;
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
  // The idle queue of the directory workers that take sub-trees of a run's walk; null: the
  // process dispatcher's. Set before any run starts.
  IdleQueue* dir_workers = nullptr;

  // The chunk buffers of migration and recall: buffers of ChunkBytes() or of
  // shared::ChunkBufferSize, whichever is larger, made on first use (after the flags are set).
  shared::ChunkBufferPool& ChunkBuffers();

  // The pooled chunk buffers that a migration's uploads may hold at once, in bytes (128 MiB:
  // 32 chunks of 4 MiB), and the slots that keep to it (upload_slots.h).
  std::int64_t upload_bytes_in_flight = 128 << 20;
  UploadSlots upload_slots;
  // A slot for one more chunk upload, waiting while the bound's slots are taken; an empty
  // slot once the shutdown signal has closed.
  UploadSlot TakeUploadSlot();

  // The stages that the pool workers hand their work to (stages.h); set before the
  // dispatcher starts, which takes its copy.
  Stages stages;
  // Threads that end once `shutdown` closes (epoch keep-alives, registration retries).
  ThreadGroup background;
  EntryQueues queues;
  RunningJobs runs;
  VolumePolicyMap policies;
  // Who works on each primary volume: its runs, move-on-modify requests and flips, and the
  // tier requests that change its pair, which never meet (primary_claims.h).
  PrimaryClaims primary_claims;
  AllowedSet peers;
  VolEventCache volumes;
  // The mount table, read again only when it changed: the job-control methods, the runs and
  // the tier methods look their volumes up in its snapshots.
  vfs::MountTables mount_tables;
  // The agent's share-mode entries in the CIFS server's database (opened at start-up) and the
  // files its workers hold.
  ShareLocks share_locks;
  FilesInUse files_in_use;
  // The recall's pools; they outlive the dispatcher, whose workers hand them tasks.
  RecallPools recall_pools;
  // The worker pools and their dispatchers, once started (StartDispatcher). Declared last:
  // its threads read the members above until it is gone.
  std::unique_ptr<Dispatcher> dispatcher;

  AgentEnv() = default;
  // Closes the shutdown signal, then joins the background threads and the pools.
  ~AgentEnv();
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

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

// Makes `env` (null: the default set) what every accessor below reads, and returns what they
// read before. The entry calls it once, before the threads that read it start; `env` must
// outlive them.
AgentEnv* InstallAgentEnv(AgentEnv* env);

// The installed AgentEnv. The accessors below are its members, for the call chains that do
// not carry it.
AgentEnv& CurrentEnv();

// Installs `env` for the life of this object, then puts back what was installed before
// (tests: every thread that reads `env` must have ended by then).
class ScopedAgentEnv {
 public:
  explicit ScopedAgentEnv(AgentEnv& env) : before_(InstallAgentEnv(&env)) {}
  ~ScopedAgentEnv() { InstallAgentEnv(before_); }
  ScopedAgentEnv(const ScopedAgentEnv&) = delete;
  ScopedAgentEnv& operator=(const ScopedAgentEnv&) = delete;

 private:
  AgentEnv* before_;
};

base::StopSignal& ShutdownCh();
base::WaitGroup& WorkerWaitGroup();
std::string AgentPort();
std::int64_t ChunkBytes();
shared::ChunkBufferPool& ChunkBufferPool();
UploadSlot TakeUploadSlot();
void SetAgentPort(std::string port);
// The volume states of the file-sharing server's events.
void OnVolumeOnline(const std::string& volume);
void OnVolumeOffline(const std::string& volume);
// The recorded state of `volume`, 0 when none.
std::int32_t VolumeEventState(const std::string& volume);

}  // namespace agents

// agents/jobctl/dispatcher.h: the seven worker pools and the six dispatcher threads that feed them.
//
// Producers put items on shared queues; a dispatcher takes each item, waits for an idle
// worker of its pool and places the item in that worker's inbox, without waiting for the
// worker to wake (worker.h). Items reach workers in the order of their queue. The chunk pool
// has no dispatcher: the data step of a migrating file takes idle chunk inboxes from
// ChunkWorkerQueue() itself. The shadow-volume job pool gets no work.
//
// Shutdown: once `quit` closes, idle workers end at once and busy ones after their current
// item (an item placed in an inbox before its worker closed it counts as current);
// dispatchers end without handing over what they hold. The entry waits for the workers
// on `wg`, then closes six of the seven idle queues (CloseWorkerQueues).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/jobctl/worker.h"

namespace agents {

inline constexpr std::size_t kFileQCapacity = 10000;

struct PoolSizes {
  std::int64_t njob = 10, nfile = 50, npxtjob = 5, npxtfile = 25, nchunk = 100, nttl = 2, ndir = 10000;
  std::int64_t maxprocs = 0;  // the processor limit, named in the start-up line
};

// The queues the dispatchers take items from; by default the entry's queues (queues.h).
struct DispatchSources {
  base::Chan<JobRequest>* work;
  base::Chan<PXTFileRequest>* pxt_file;
  base::Chan<RenameFileEFL>* rename_file;
  base::Chan<TTLRequest>* ttl;
  base::Chan<DirProcessRequest>* dir_process;
  static DispatchSources Entry();
};

class Dispatcher {
 public:
  // Its workers hand their items to `stages`.
  Dispatcher(PoolSizes sizes, DispatchSources sources, Stages stages, base::StopSignal& quit, base::WaitGroup& wg);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the six dispatchers and every worker, counting each worker on wg at once, and
  // returns without waiting for the workers: one starter thread (also counted on wg until it
  // is done) runs `first` (when given), then makes the workers pool by pool (job, file,
  // pxt-job, pxt-file, chunk, TTL, directory). Each worker joins its pool's idle queue as it
  // starts, and an item waits there for an idle one as it would while the pool is busy.
  void Start(const std::function<void()>& first = {});

  IdleQueue& JobWorkerQueue() { return *job_; }
  IdleQueue& FileWorkerQueue() { return *file_; }
  IdleQueue& PxtJobWorkerQueue() { return *pxt_job_; }
  IdleQueue& PxtFileWorkerQueue() { return *pxt_file_; }
  IdleQueue& ChunkWorkerQueue() { return *chunk_; }
  IdleQueue& TTLWorkerQueue() { return *ttl_; }
  IdleQueue& DirWorkerQueue() { return *dir_; }
  FileQueue& FileQ() { return file_q_; }

  // Closes JobWorkerQueue, FileWorkerQueue, ChunkWorkerQueue, PxtFileWorkerQueue,
  // PxtJobWorkerQueue and DirWorkerQueue, in that order (not TTLWorkerQueue).
  void CloseWorkerQueues();

  // Waits until every dispatcher thread has ended (they end once quit is closed).
  void WaitDispatchers() { dispatchers_.Wait(); }

 private:
  // The threads of one pool and their stacks.
  struct PoolThreads {
    IdleQueue* queue;
    std::unique_ptr<PoolStacks> stacks;
    std::vector<std::optional<pthread_t>> started;  // by worker index: the workers that started
  };

  // Reserves a pool's stacks and counts its workers on wg; makes no thread.
  void PreparePool(IdleQueue& queue, std::int64_t size, std::size_t stack_bytes);
  // Makes the workers first, first + step, ... of `pool`.
  void StartWorkers(PoolThreads& pool, std::size_t first, std::size_t step);
  // The starter thread: `first`, then every prepared pool's workers.
  void StartPools(const std::function<void()>& first);
  template <class Item, class Convert>
  void StartDispatch(const char* name, base::Chan<Item>* source, IdleQueue& pool, Convert convert);

  PoolSizes sizes_;
  DispatchSources sources_;
  const Stages stages_;
  base::StopSignal& quit_;
  base::WaitGroup& wg_;
  std::unique_ptr<IdleQueue> job_, file_, pxt_job_, pxt_file_, chunk_, ttl_, dir_;
  FileQueue file_q_{kFileQCapacity};
  base::WaitGroup dispatchers_;
  std::vector<pthread_t> dispatch_threads_;  // joined by the destructor
  std::deque<PoolThreads> pools_;          // complete before the starter runs
  std::optional<pthread_t> starter_;       // joined by the destructor
};

class AgentEnv;

// Builds and starts the dispatcher of `env` (env.dispatcher), with the pool sizes of its
// flags, its queues, its stages, its shutdown signal and its worker count; `first` runs on the starter
// thread before any worker is made (Dispatcher::Start).
void StartDispatcher(AgentEnv& env, const std::function<void()>& first = {});
// The dispatcher of the installed agent context (agent_env.h); null before it is started.
Dispatcher* ProcessDispatcher();
// The idle queues that a migrating file and a run's walk of `env` hand work to: its own
// (AgentEnv::chunk_workers, dir_workers) if set, else its dispatcher's; null before either
// exists.
IdleQueue* ChunkWorkers(AgentEnv& env);
IdleQueue* DirWorkers(AgentEnv& env);
// Shutdown step: closes the six pool queues of that dispatcher (if started).
void CloseWorkerQueues();


}  // namespace agents

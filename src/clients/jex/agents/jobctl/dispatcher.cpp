#include "clients/jex/agents/jobctl/dispatcher.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Stacks: directory workers are many and shallow; the others run walks, HTTPS and file work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStack = 1024 * 1024;
#else
constexpr std::size_t kSmallStack = 256 * 1024;
#endif
constexpr std::size_t kWorkerStack = 8 * 1024 * 1024;
constexpr std::size_t kDispatcherStack = kSmallStack;

std::unique_ptr<IdleQueue> NewIdleQueue(std::int64_t size) {
  return std::make_unique<IdleQueue>(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
}

}  // namespace

DispatchSources DispatchSources::Entry() {
  return {&WorkQueue(), &PxtFileQ(), &RenameFileQ(), &TTLWorkerQ(), &DirProcessWorkQ()};
}

Dispatcher::Dispatcher(PoolSizes sizes, DispatchSources sources, Stages stages, base::StopSignal& quit, base::WaitGroup& wg)
    : sizes_(sizes),
      sources_(sources),
      stages_(std::move(stages)),
      quit_(quit),
      wg_(wg),
      job_(NewIdleQueue(sizes.njob)),
      file_(NewIdleQueue(sizes.nfile)),
      pxt_job_(NewIdleQueue(sizes.npxtjob)),
      pxt_file_(NewIdleQueue(sizes.npxtfile)),
      chunk_(NewIdleQueue(sizes.nchunk)),
      ttl_(NewIdleQueue(sizes.nttl)),
      dir_(NewIdleQueue(sizes.ndir)) {}

Dispatcher::~Dispatcher() {
  // Threads refer to this object and run on the pools' stacks: both may only go once they
  // have all ended (quit must be closed before).
  dispatchers_.Wait();
  for (pthread_t t : dispatch_threads_) pthread_join(t, nullptr);
  if (starter_) pthread_join(*starter_, nullptr);  // no worker starts any more
  for (PoolThreads& pool : pools_) {
    for (const std::optional<pthread_t>& t : pool.started) {
      if (t) pthread_join(*t, nullptr);
    }
  }
}

void Dispatcher::PreparePool(IdleQueue& queue, std::int64_t size, std::size_t stack_bytes) {
  const std::size_t count = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
  PoolThreads& pool = pools_.emplace_back();
  pool.queue = &queue;
  pool.stacks = std::make_unique<PoolStacks>(count, stack_bytes);
  pool.started.resize(count);
  // Every worker counts from here on, started or not yet: a shutdown waits for the pool.
  wg_.Add(static_cast<std::int64_t>(count));
}

void Dispatcher::StartWorkers(PoolThreads& pool, std::size_t first, std::size_t step) {
  for (std::size_t i = first; i < pool.started.size(); i += step) {
    if (quit_.IsClosed()) {  // shut down while starting: the rest are not made
      wg_.Done();
      continue;
    }
    Worker w{static_cast<int>(i + 1), std::make_shared<Inbox>(kInboxCapacity), pool.queue, &quit_, &wg_, &stages_};
    base::Result<pthread_t> t = w.Start(*pool.stacks, i);
    if (!t) {
      wg_.Done();
      qlog::Errorf("Cannot start worker %d: %v", i + 1, t.error());
      continue;
    }
    pool.started[i] = *t;
  }
}

void Dispatcher::StartPools(const std::function<void()>& first) {
  if (first) first();
  // Creating a thread costs tens of microseconds, mostly in the kernel, and several creators
  // overlap well: a pool of ten thousand starts in a fraction of the time one creator takes.
  constexpr std::size_t kPerCreator = 1024;
  for (PoolThreads& pool : pools_) {
    const std::size_t count = pool.started.size();
    const std::size_t creators = std::clamp<std::size_t>(count / kPerCreator, 1, std::max(1U, std::thread::hardware_concurrency() / 2));
    if (creators == 1) {
      StartWorkers(pool, 0, 1);
      continue;
    }
    std::vector<std::jthread> threads;
    for (std::size_t c = 0; c < creators; ++c) threads.emplace_back([this, &pool, c, creators] { StartWorkers(pool, c, creators); });
  }
  wg_.Done();  // the starter's own count
}

template <class Item, class Convert>
void Dispatcher::StartDispatch(const char* name, base::Chan<Item>* source, IdleQueue& pool, Convert convert) {
  dispatchers_.Add(1);
  base::Result<pthread_t> t = StartThread(
      [this, source, &pool, convert] {
        for (;;) {
          Item item;
          if (source->Recv(item, quit_) != base::RecvStatus::kValue || quit_.IsClosed()) break;
          std::optional<WorkItem> work = convert(item);
          if (!work) continue;
          // The hand-off places the item in an idle worker's inbox and returns at once. An
          // inbox that refuses it belongs to a worker that has ended: the item is still ours,
          // for the next idle one. A closed pool queue, or quit, means shutdown: it is dropped.
          bool handed = false;
          for (;;) {
            std::shared_ptr<Inbox> inbox;
            const base::RecvStatus got = pool.Recv(inbox, quit_);
            if (got != base::RecvStatus::kValue || quit_.IsClosed()) break;
            if ((handed = inbox->TrySend(*work))) break;
          }
          if (!handed) {
            quit_.Wait();
            break;
          }
        }
        dispatchers_.Done();
      },
      kDispatcherStack);
  if (!t) {
    dispatchers_.Done();
    qlog::Errorf("Cannot start the %s dispatcher: %v", name, t.error());
    return;
  }
  dispatch_threads_.push_back(*t);
}

void Dispatcher::Start(const std::function<void()>& first) {
  PreparePool(*job_, sizes_.njob, kWorkerStack);
  PreparePool(*file_, sizes_.nfile, kWorkerStack);
  PreparePool(*pxt_job_, sizes_.npxtjob, kSmallStack);
  PreparePool(*pxt_file_, sizes_.npxtfile, kWorkerStack);
  PreparePool(*chunk_, sizes_.nchunk, kWorkerStack);
  PreparePool(*ttl_, sizes_.nttl, kWorkerStack);
  PreparePool(*dir_, sizes_.ndir, kSmallStack);
  // Ten thousand threads, and even the two hundred of the other pools, take a good part of a
  // second to create on a busy machine: the agent's port and registration do not wait for
  // them.
  wg_.Add(1);  // the starter
  base::Result<pthread_t> starter = StartThread([this, first] { StartPools(first); });
  if (starter) {
    starter_ = *starter;
  } else {
    qlog::Errorf("Cannot start the worker pools in the background: %v", starter.error());
    StartPools(first);
  }
  qlog::Infof("Started %d job workers, %d file workers, %d dirprocess workers and %d chunk workers on processors %d\n",
              sizes_.njob, sizes_.nfile, sizes_.ndir, sizes_.nchunk, sizes_.maxprocs);

  FileQueue* file_q = &file_q_;
  StartDispatch("job", sources_.work, *job_, [file_q](JobRequest& j) -> std::optional<WorkItem> {
    qlog::Infof("Received job with jobId %d, job details %v", j.Run.TierId, QueuedJobText{j});
    j.FileQ = file_q;
    return std::optional<WorkItem>(std::in_place, std::in_place_type<JobRequest>, std::move(j));
  });
  StartDispatch("file", file_q, *file_,
                [](FileRequest& f) -> std::optional<WorkItem> { return WorkItem(std::move(f)); });
  StartDispatch("pxt-file", sources_.pxt_file, *pxt_file_,
                [](PXTFileRequest& p) -> std::optional<WorkItem> { return WorkItem(std::move(p)); });
  StartDispatch("rename", sources_.rename_file, *pxt_file_, [](RenameFileEFL& r) -> std::optional<WorkItem> {
    qlog::Debugf("Recieved through channel RenameFileQ %+v", r);
    return WorkItem(std::move(r));
  });
  StartDispatch("move-on-modify", sources_.ttl, *ttl_, [](TTLRequest& t) -> std::optional<WorkItem> {
    qlog::Debugf("Recieved through channel TTLWorkerQ %+v", t);
    return WorkItem(std::move(t));
  });
  StartDispatch("directory", sources_.dir_process, *dir_, [](DirProcessRequest& d) -> std::optional<WorkItem> {
    qlog::Debugf("Received through channel DirProcessWorkQ %+v", d);
    return WorkItem(std::move(d));
  });
}

void Dispatcher::CloseWorkerQueues() {
  job_->Close();
  file_->Close();
  chunk_->Close();
  pxt_file_->Close();
  pxt_job_->Close();
  dir_->Close();
}

void StartDispatcher(AgentEnv& env, const std::function<void()>& first) {
  const AgentFlags& f = env.flags;
  EntryQueues& q = env.queues;
  env.dispatcher = std::make_unique<Dispatcher>(PoolSizes{f.njob, f.nfile, f.npxtjob, f.npxtfile, f.nchunk, f.nttl, f.ndir, f.maxprocs},
                                                DispatchSources{&q.work, &q.pxt_file, &q.rename_file, &q.ttl_worker, &q.dir_process},
                                                env.stages, env.shutdown, env.workers);
  env.dispatcher->Start(first);
}

Dispatcher* ProcessDispatcher() { return CurrentEnv().dispatcher.get(); }

IdleQueue* ChunkWorkers(AgentEnv& env) {
  if (IdleQueue* q = env.chunk_workers) return q;
  Dispatcher* d = env.dispatcher.get();
  return d ? &d->ChunkWorkerQueue() : nullptr;
}

IdleQueue* DirWorkers(AgentEnv& env) {
  if (IdleQueue* q = env.dir_workers) return q;
  Dispatcher* d = env.dispatcher.get();
  return d ? &d->DirWorkerQueue() : nullptr;
}

void CloseWorkerQueues() {
  if (Dispatcher* d = ProcessDispatcher()) d->CloseWorkerQueues();
}


}  // namespace agents

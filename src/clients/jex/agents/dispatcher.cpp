/*
 * Runs the agent's worker pools and routes queued requests to them. Each pool has an idle queue,
 * and each worker is started with its own inbox and a pointer to that queue. One dispatcher thread
 * per source takes an item, converts it to a WorkItem, takes an inbox from the matching pool's
 * idle queue and sends the item there. StartDispatcher builds the single process-wide instance and
 * starts it; ProcessDispatcher and CloseWorkerQueues reach it afterwards. Chunk buffers are shared
 * through a separate free list sized from the chunksize flag.
 */
#include "clients/jex/agents/dispatcher.h"

#include "clients/jex/agents/agent.h"
#include "clients/jex/agents/queues.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Stacks: directory workers are many and shallow; the others run walks, HTTPS and file work.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSmallStack = 1024 * 1024;
#else
// Sanitized builds use a 1 MiB small stack because their instrumentation needs more stack space.
constexpr std::size_t kSmallStack = 256 * 1024;
#endif
constexpr std::size_t kWorkerStack = 8 * 1024 * 1024;
// Dispatcher threads only move items between queues, so they get the small stack.
constexpr std::size_t kDispatcherStack = kSmallStack;

std::unique_ptr<IdleQueue> NewIdleQueue(std::int64_t size) {
  // Capacity is at least 1: a size of 0 or -3 still yields a queue of one slot.
  return std::make_unique<IdleQueue>(static_cast<std::size_t>(std::max<std::int64_t>(size, 1)));
}

// Set once by StartDispatcher and never freed.
Dispatcher* g_dispatcher = nullptr;

}  // namespace

PoolSizes PoolSizes::FromFlags() {
  const AgentFlags& f = Flags();
  // The order must follow PoolSizes' field order: njob, nfile, npxtjob, npxtfile, nchunk, nttl,
  // ndir.
  return {f.njob, f.nfile, f.npxtjob, f.npxtfile, f.nchunk, f.nttl, f.ndir};
}

DispatchSources DispatchSources::Entry() {
  // Five sources; file requests come instead from the dispatcher's own file_q_.
  return {&WorkQueue(), &PxtFileQ(), &RenameFileQ(), &TTLWorkerQ(), &DirProcessWorkQ()};
}

Dispatcher::Dispatcher(PoolSizes sizes, DispatchSources sources, base::StopSignal& quit, base::WaitGroup& wg)
    : sizes_(sizes),
      sources_(sources),
      quit_(quit),
      wg_(wg),
      job_(NewIdleQueue(sizes.njob)),
      file_(NewIdleQueue(sizes.nfile)),
      pxt_job_(NewIdleQueue(sizes.npxtjob)),
      pxt_file_(NewIdleQueue(sizes.npxtfile)),
      chunk_(NewIdleQueue(sizes.nchunk)),
      ttl_(NewIdleQueue(sizes.nttl)),
      dir_(NewIdleQueue(sizes.ndir)) {}

// Waits only for the dispatcher threads; workers are counted in the caller's wg_.
Dispatcher::~Dispatcher() {
  // Threads refer to this object: it may only go once they have all ended.
  dispatchers_.Wait();
}

// Worker ids run from 1 to size, and a size of 0 or less starts none; Add comes before Start and
// is undone if Start fails.
void Dispatcher::StartPool(IdleQueue& queue, std::int64_t size, std::size_t stack_bytes) {
  for (std::int64_t id = 1; id <= size; ++id) {
    Worker w{static_cast<int>(id), std::make_shared<Inbox>(0), &queue, &quit_, &wg_};
    wg_.Add(1);
    if (base::Error err = w.Start(stack_bytes); err) {
      wg_.Done();
      qlog::Errorf("Cannot start worker %d: %v", id, err);
    }
  }
}

template <class Item, class Convert>
void Dispatcher::StartDispatch(const char* name, base::Chan<Item>* source, IdleQueue& pool, Convert convert) {
  // Counted before the thread starts so the destructor waits for it, and undone at once if the
  // start fails.
  dispatchers_.Add(1);
  base::Error err = StartThread(
      [this, source, &pool, convert] {
        for (;;) {
          Item item;
          // A closed or stopped source, or a closed quit signal, ends the loop without taking
          // another item.
          if (source->Recv(item, quit_) != base::RecvStatus::kValue || quit_.IsClosed()) break;
          std::optional<WorkItem> work = convert(item);
          // A converter may skip an item by returning nullopt; every converter passed in Start
          // returns a value.
          if (!work) continue;
          std::shared_ptr<Inbox> inbox;
          // Blocks until some worker of the pool has put its inbox on the idle queue.
          const base::RecvStatus got = pool.Recv(inbox, quit_);
          // A closed pool queue or a closed inbox means shutdown: the item is dropped.
          if (got != base::RecvStatus::kValue || quit_.IsClosed()) {
            // After a failed hand-off the thread waits on quit_ before ending, instead of ending
            // ahead of shutdown.
            quit_.Wait();
            break;
          }
          if (!inbox->Send(std::move(*work))) {
            quit_.Wait();
            break;
          }
        }
        dispatchers_.Done();
      },
      kDispatcherStack);
  if (err) {
    dispatchers_.Done();
    qlog::Errorf("Cannot start the %s dispatcher: %v", name, err);
  }
}

void Dispatcher::Start() {
  // The pxt-job and directory pools get the small stack; the other five get 8 MiB.
  StartPool(*job_, sizes_.njob, kWorkerStack);
  StartPool(*file_, sizes_.nfile, kWorkerStack);
  StartPool(*pxt_job_, sizes_.npxtjob, kSmallStack);
  StartPool(*pxt_file_, sizes_.npxtfile, kWorkerStack);
  StartPool(*chunk_, sizes_.nchunk, kWorkerStack);
  StartPool(*ttl_, sizes_.nttl, kWorkerStack);
  StartPool(*dir_, sizes_.ndir, kSmallStack);
  qlog::Infof("Started %d job workers, %d file workers, %d dirprocess workers and %d chunk workers on processors %d\n",
              sizes_.njob, sizes_.nfile, sizes_.ndir, sizes_.nchunk, Flags().maxprocs);

  // Job items carry this queue so their file requests reach the "file" dispatcher below.
  FileQueue* file_q = &file_q_;
  StartDispatch("job", sources_.work, *job_, [file_q](WorkRequest& w) -> std::optional<WorkItem> {
    qlog::Infof("Received job with jobId %d, job details %v", w.TierId, w);
    return JobRequest{w.TierId, w.RunId, w.Instance, std::move(w.Path), std::move(w.Pol), file_q,
                      std::move(w.AuxillaryInfo)};
  });
  // Copies the FileRequest into a WorkRequest field by field; fields not set here keep their
  // defaults.
  StartDispatch("file", file_q, *file_, [](FileRequest& f) -> std::optional<WorkItem> {
    WorkRequest w;
    w.VolName = std::move(f.VolName);
    w.Path = std::move(f.Path);
    w.Primary = std::move(f.Primary);
    w.Secondary = std::move(f.Secondary);
    w.TierId = f.TierId;
    w.RunId = f.RunId;
    w.Wg = std::move(f.Wg);
    w.ParentDirChan = std::move(f.ParentDirChan);
    w.CurDirChan = std::move(f.CurDirChan);
    w.RunStatus = std::move(f.RunStatus);
    w.AuxillaryInfo = std::move(f.AuxillaryInfo);
    return WorkItem(std::move(w));
  });
  StartDispatch("pxt-file", sources_.pxt_file, *pxt_file_,
                [](PXTFileRequest& p) -> std::optional<WorkItem> { return WorkItem(std::move(p)); });
  // Renames share the pxt-file pool with PXT file requests.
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

// A closed pool queue makes a dispatcher that waits on it drop its item and stop.
void Dispatcher::CloseWorkerQueues() {
  job_->Close();
  file_->Close();
  chunk_->Close();
  pxt_file_->Close();
  pxt_job_->Close();
  dir_->Close();
}

// Null until StartDispatcher has run.
Dispatcher* ProcessDispatcher() { return g_dispatcher; }

void StartDispatcher(base::StopSignal& quit, base::WaitGroup& wg) {
  // Lives until exit: its threads may run until then.
  g_dispatcher = new Dispatcher(PoolSizes::FromFlags(), DispatchSources::Entry(), quit, wg);
  g_dispatcher->Start();
}

void CloseWorkerQueues() {
  // Does nothing before StartDispatcher.
  if (g_dispatcher != nullptr) g_dispatcher->CloseWorkerQueues();
}

// Reuses the most recently returned buffer; the lock is released before a new one is allocated.
ChunkBuffer ChunkBufferPoolT::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      ChunkBuffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // A new buffer holds bytes_ zero bytes.
  return std::make_unique<std::vector<char>>(bytes_);
}

void ChunkBufferPoolT::Put(ChunkBuffer buffer) {
  // A null buffer is not kept.
  if (!buffer) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(buffer));
}

ChunkBufferPoolT& ChunkBufferPool() {
  // chunksize is in KiB, with negatives taken as 0: 64 gives 65536-byte buffers; the pool is never
  // freed, so it stays usable until exit.
  static auto* pool = new ChunkBufferPoolT(static_cast<std::size_t>(std::max<std::int64_t>(Flags().chunksize, 0)) * 1024);
  return *pool;
}

}  // namespace agents

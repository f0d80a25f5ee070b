#include "shared/pool/pool.h"

#include <system_error>

#include "shared/qlog/qlog.h"

namespace pool {
namespace {

using namespace std::chrono_literals;

constexpr auto kWorkerTick = 60s;
constexpr auto kManagerTick = 30s;
constexpr std::string_view kManager = "PendingQManager:";

qlog::LogFields Tag(std::string_view operation) { return {"THREADPOOL", operation}; }

// The tick after `tick` for a ticker of `period`: like a ticker that holds at most one
// undelivered tick, missed ticks are dropped rather than delivered in a burst.
base::Clock::TimePoint NextTick(base::Clock::TimePoint tick, base::Clock::Duration period, base::Clock::TimePoint now) {
  tick += period;
  if (tick <= now) tick += ((now - tick) / period + 1) * period;
  return tick;
}

// The two forms a task takes in worker lines: its address, then its fields.
const task::Task* Addr(const TaskRef& t) { return t.get(); }

}  // namespace

WorkerPool::WorkerPool(int num_workers, base::Clock& clock) : clock_(clock), num_workers_(num_workers) {
  shutdown_sequencer_.Send(1);
}

WorkerPool::~WorkerPool() {
  if (started_) Stop();
}

base::Error WorkerPool::Do(std::string name) {
  if (state_.load() & (kStopping | kStopped)) {
    return base::Error::New("WorkerPool in Shutdown progress/complete mode. Cant start now");
  }
  if (started_) return base::Error::New("WorkerPool already started");
  started_ = true;
  in_q_.Init();
  name_ = std::move(name);
  int n = 1;
  try {
    for (; n <= num_workers_; ++n) {
      wg_.Add(1);
      threads_.emplace_back(&WorkerPool::Work, this, base::Sprintf("%s#%v:", name_, n));
    }
    Tag("INIT").Debugf("Started all (%v) workers..\n", num_workers_);
    if (num_workers_ <= 0) {
      // Nothing would ever run the tasks of this pool: say so where it will be seen.
      Tag("INIT").Errorf("WorkerPool %s has %d workers: its tasks will never run", name_, num_workers_);
    }
    wg_.Add(1);
    threads_.emplace_back(&WorkerPool::PendingQManager, this);
  } catch (const std::system_error& e) {
    // The machine cannot start another thread: the pool is taken down again and refused.
    wg_.Done();
    base::Error err = base::Error::New(
        n <= num_workers_
            ? base::Sprintf("WorkerPool %s: cannot start worker %d of %d: %s", name_, n, num_workers_, e.code().message())
            : base::Sprintf("WorkerPool %s: cannot start its manager: %s", name_, e.code().message()));
    Tag("INIT").Errorf("%v", err);
    {
      // No manager closes the workers' queue: they are told here, then stopped as usual.
      std::lock_guard lock(mu_);
      task_q_closed_ = true;
    }
    workers_cv_.notify_all();
    Stop();
    return err;
  }
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  Tag("INIT").Info("Started PendingQManager.. %s", name_);
  return {};
}

base::Error WorkerPool::RunHereOrAdd(TaskRef t) {
  std::unique_lock lock(mu_);
  if (!serving_ || intake_closed_ || waiting_ > 0 || running_ >= num_workers_) {
    lock.unlock();
    return AddTask(std::move(t));
  }
  ++running_;
  wg_.Add(1);
  lock.unlock();
  if (qlog::internal::Enter(qlog::kDebug)) Tag("EXECUTE").Debugf("%s#caller: Received task:%v *task=%v\n", name_, Addr(t), *t);
  t->Execute({});
  t.reset();
  lock.lock();
  --running_;
  // A task offered meanwhile may have waited for this one to end.
  const bool offered = offered_ != nullptr;
  lock.unlock();
  if (offered) workers_cv_.notify_one();
  wg_.Done();
  return {};
}

base::Error WorkerPool::AddTask(TaskRef t) {
  static constexpr const char* kRefused = "WorkerPool shutting down/already shut down. No new tasks can be served.";
  if (state_.load() & (kStopping | kStopped)) {
    Tag("ENQUEUE").Errorf("WorkerPool shutting down/already shut down. No new tasks can be served.");
    return base::Error::New(kRefused);
  }
  if (qlog::internal::Enter(qlog::kDebug)) Tag("ENQUEUE").Debugf("Got task %+v on pool %s:\n", *t, name_);
  std::unique_lock lock(mu_);
  if (intake_closed_) {
    // Stop began after the state check above: the intake is closed, the task is refused.
    lock.unlock();
    Tag("ENQUEUE").Errorf("WorkerPool shutting down/already shut down. No new tasks can be served.");
    return base::Error::New(kRefused);
  }
  // A task in the intake is the manager's: it takes every one before it sees the close.
  intake_.push_back(std::move(t));
  ++waiting_;
  // Only the first task of an empty intake needs to wake the manager: it empties the intake
  // before it sleeps again. Woken once the lock is free, it does not wait for it.
  const bool wake = intake_.size() == 1;
  lock.unlock();
  if (wake) manager_cv_.notify_one();
  return {};
}

void WorkerPool::Work(std::string label) {
  const auto log = Tag("EXECUTE");
  log.Debugf("Running: %s\n", label);
  std::uint64_t processed = 0, logged = 0;
  auto next_tick = clock_.Now() + kWorkerTick;
  std::unique_lock lock(mu_);
  for (;;) {
    // A task run on a caller's thread (RunHereOrAdd) takes a worker's place while it runs.
    if (offered_ && running_ < num_workers_) {
      TaskRef t = std::move(offered_);
      offered_.reset();
      ++offers_taken_;
      --waiting_;
      ++running_;
      manager_cv_.notify_one();
      lock.unlock();
      log.Debugf("%s Received task:%v *task=%v\n", label, Addr(t), *t);
      const auto start = clock_.Now();
      t->Execute({});
      log.Debugf("%s Elapsed time:%v\n", label, clock_.Now() - start);
      ++processed;
      t.reset();
      lock.lock();
      --running_;
      continue;
    }
    if (task_q_closed_) {
      lock.unlock();
      log.Errorf("%s taskQ closed. Out!\n", label);
      log.Errorf("%s Total jobs processed %v\n", label, processed);
      break;
    }
    if (!clock_.WaitUntil(workers_cv_, lock, next_tick) && !offered_ && !task_q_closed_) {
      next_tick = NextTick(next_tick, kWorkerTick, clock_.Now());
      if (processed != logged) {
        lock.unlock();
        Tag("KEEPALIVE").Debugf("%s Total jobs processed: %v\n", label, processed);
        logged = processed;
        lock.lock();
      }
    }
  }
  wg_.Done();
}

void WorkerPool::PendingQManager() {
  Tag("INIT").Debugf("%s Running on pool %s :\n", kManager, name_);
  TaskRef offer;  // the task on offer to the workers, if any
  std::uint64_t incoming = 0, outgoing = 0, logged_in = 0, logged_out = 0;
  std::uint64_t seen_taken = 0;
  auto next_tick = clock_.Now() + kManagerTick;
  std::unique_lock lock(mu_);
  for (;;) {
    if (offer && offers_taken_ != seen_taken) {
      // A worker has taken the offered task.
      seen_taken = offers_taken_;
      TaskRef moved = std::move(offer);
      ++outgoing;
      std::optional<TaskRef> next = in_q_.DequeueTUnsafe();
      if (next) {
        offer = *next;
        offered_ = offer;
        workers_cv_.notify_one();
      }
      const std::size_t pending = in_q_.Len();
      lock.unlock();
      const auto log = Tag("DEQUEUE");
      log.Debugf("%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s", kManager,
                 *moved, outgoing, pending + (next ? 1 : 0), name_);
      if (next) {
        log.Debugf("%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s", kManager,
                   **next, pending, name_);
      }
      lock.lock();
      continue;
    }
    if (!intake_.empty()) {
      TaskRef t = std::move(intake_.front());
      intake_.pop_front();
      ++incoming;
      const bool queued = offer != nullptr;
      if (queued) {
        in_q_.EnqueueTUnsafe(t);
      } else {
        offer = t;
        offered_ = offer;
        workers_cv_.notify_one();
      }
      const std::size_t pending = in_q_.Len();
      lock.unlock();
      const auto log = Tag("ENQUEUE");
      log.Debugf("%s Incoming task: %+v on pool %s\n", kManager, *t, name_);
      if (queued) {
        log.Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kManager, pending, incoming, name_);
      } else {
        log.Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kManager, pending, incoming,
                   name_);
      }
      lock.lock();
      continue;
    }
    if (intake_closed_) {
      const std::size_t pending = in_q_.Len();
      // The offered task and the pending ones are dropped unrun.
      offered_.reset();
      offer.reset();
      in_q_.Init();
      task_q_closed_ = true;
      workers_cv_.notify_all();
      lock.unlock();
      Tag("STOP").Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s", kManager,
                        incoming, outgoing, name_);
      if (pending > 0) {
        Tag("STOP").Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", pending,
                           name_);
      }
      break;
    }
    if (!clock_.WaitUntil(manager_cv_, lock, next_tick) && intake_.empty() && !intake_closed_ &&
        !(offer && offers_taken_ != seen_taken)) {
      next_tick = NextTick(next_tick, kManagerTick, clock_.Now());
      if (incoming != logged_in || outgoing != logged_out) {
        const std::size_t pending = in_q_.Len();
        lock.unlock();
        Tag("KEEPALIVE").Debugf(
            "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d on pool %s",
            kManager, incoming, outgoing, pending, name_);
        logged_in = incoming;
        logged_out = outgoing;
        lock.lock();
      }
    }
  }
  wg_.Done();
}

void WorkerPool::Stop() {
  Tag("STOP").Info("Received stop request");
  const std::optional<int> token = shutdown_sequencer_.Recv();  // waits while another Stop runs
  if (!token) return;
  if (state_.load() & kStopped) {
    shutdown_sequencer_.Send(*token);
    return;
  }
  state_.fetch_or(kStopping);
  {
    std::lock_guard lock(mu_);
    intake_closed_ = true;
  }
  manager_cv_.notify_all();
  wg_.Wait();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  state_.fetch_or(kStopped);
  Tag("STOP").Debug("Everyone stopped!!");
  shutdown_sequencer_.Send(*token);
}

}  // namespace pool

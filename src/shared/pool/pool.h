// pool/pool.h: a named pool of worker threads fed through an unbounded pending queue.
//
//   auto p = pool::NewWorkerPool(20);
//   p->Do("download");
//   p->AddTask(std::make_shared<MyTask>(...));   // returns at once, however busy the pool is
//   p->Stop();                                    // tasks still pending are dropped (logged)
//
// A manager thread takes every task from the producers in arrival order (AddTask leaves it
// in the intake and returns: it never waits, neither for the manager nor for a worker), keeps
// the overflow in that order and offers the tasks to the workers one at a time. Each worker
// runs one task at a time on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "shared/queueTunsafe/queue.h"
#include "shared/task/task.h"

namespace pool {

using TaskRef = std::shared_ptr<task::Task>;

class WorkerPool {
 public:
  // State bits.
  static constexpr int kCreated = 1, kStopping = 2, kStopped = 4;

  // A pool of `num_workers` workers (taken as given: zero or less means no worker, which Do
  // reports). Starts no thread. Keep-alive ticks run on `clock`.
  explicit WorkerPool(int num_workers, base::Clock& clock = base::Clock::Real());
  ~WorkerPool();  // stops the pool if it runs
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Names the pool and starts its workers and its manager. Fails on a pool that is stopping,
  // stopped or already started, and when the machine cannot start one of its threads: the
  // threads already started are then ended and the pool is stopped.
  base::Error Do(std::string name);

  // Hands `t` to the pool. Fails (and logs) when the pool is stopping or stopped; the task is
  // then not queued. Safe from any number of threads.
  base::Error AddTask(TaskRef t);

  // Runs `t` on the calling thread when the pool would start it at once: the pool serves, no
  // task waits for a worker and fewer tasks run than it has workers. It counts as one of them
  // until it ends (no worker starts a task meanwhile that would make one too many, and Stop
  // waits for it), so the pool never runs more tasks at once than it has workers. Otherwise
  // hands it to the pool as AddTask does. For a caller that would only wait for the task: it
  // saves the hand-off to a worker and the wake-ups of the manager and the worker.
  base::Error RunHereOrAdd(TaskRef t);

  // Stops taking tasks, drops the pending ones (the DATALOSS line says how many), lets each
  // worker finish its current task and waits for every thread. Safe to call more than once
  // and from several threads; later calls return at once.
  void Stop();

  int State() const { return state_.load(); }
  const std::string& Name() const { return name_; }

 private:
  void Work(std::string label);
  void PendingQManager();

  base::Clock& clock_;
  base::WaitGroup wg_;
  const int num_workers_;
  std::atomic<int> state_{kCreated};
  base::Chan<int> shutdown_sequencer_{1};
  std::string name_;
  queueTunsafe::Queue<TaskRef> in_q_;  // touched by the manager thread only

  // The two hand-offs, guarded by mu_: the intake (producers -> manager), in arrival order,
  // which the manager empties as it wakes, and the offer (manager -> workers), one slot wide.
  std::mutex mu_;
  std::condition_variable manager_cv_, workers_cv_;
  std::deque<TaskRef> intake_;
  bool intake_closed_ = false;
  TaskRef offered_;
  std::uint64_t offers_taken_ = 0;
  bool task_q_closed_ = false;
  bool serving_ = false;  // Do started every thread
  int waiting_ = 0;       // tasks handed over that no worker has taken yet
  int running_ = 0;       // tasks running, on the workers and on callers' threads

  std::vector<std::thread> threads_;
  bool started_ = false;
};

// pool.NewWorkerPool.
inline std::unique_ptr<WorkerPool> NewWorkerPool(int num_workers, base::Clock& clock = base::Clock::Real()) {
  return std::make_unique<WorkerPool>(num_workers, clock);
}

}  // namespace pool

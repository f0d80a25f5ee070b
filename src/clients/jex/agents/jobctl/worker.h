// agents/jobctl/worker.h: one worker of a dispatcher pool, and the thread it runs on.
//
// An idle worker puts its inbox on its pool's queue of idle inboxes and waits for an item or
// for shutdown. The inbox holds one item: a sender takes an idle inbox off the queue (one
// sender per inbox, and the inbox is on the queue only while its worker is idle and empty),
// places its item and goes on at once, without waiting for the worker's thread to wake. The
// worker runs the item to its end on its own thread, then is idle again. Once the shutdown
// signal is closed, a worker ends instead of going idle: it closes its inbox, so that a
// hand-off to it fails at once (its sender tries another worker or gives up), runs an item
// that was placed before the close, and counts itself off the wait counter.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "base/wait_group.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/threads.h"
#include "clients/jex/agents/jobctl/work_items.h"

namespace agents {

using Inbox = base::Chan<WorkItem>;
using IdleQueue = base::Chan<std::shared_ptr<Inbox>>;

// The items an inbox holds: one, the item its idle worker is handed.
inline constexpr std::size_t kInboxCapacity = 1;

struct Worker {
  int ID = 0;                        // 1 to the pool's size
  std::shared_ptr<Inbox> Work;       // the inbox (kInboxCapacity)
  IdleQueue* WorkerQueue = nullptr;  // the pool's queue of idle inboxes
  base::StopSignal* QuitChan = nullptr;
  base::WaitGroup* AckWg = nullptr;
  const Stages* stages = nullptr;    // the pool's dispatcher's, which outlives the worker; none for
                                     // a worker that runs walk requests alone

  // Starts the worker's loop on a thread of its own, on stack `index` of `stacks`.
  base::Result<pthread_t> Start(PoolStacks& stacks, std::size_t index);

  // Runs one item: hands it to the stage of its record type; public for tests.
  void Run(WorkItem& item) const;
};

}  // namespace agents

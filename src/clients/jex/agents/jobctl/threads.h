// agents/jobctl/threads.h: the threads of the agent's own making, every one joinable: single
// threads with a stack of a chosen size, the background threads of the agent context, and
// the threads of a pool on stacks that the pool reserves at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace agents {

// Starts `fn` on a joinable thread with a stack of `stack_bytes` (0: the system default); the
// caller joins it.
base::Result<pthread_t> StartThread(std::function<void()> fn, std::size_t stack_bytes = 0);

// Background threads that end by themselves once their work is done or the agent's shutdown
// signal closes (an epoch keep-alive, a registration retry). Each is joined: a finished one
// when the next starts, the rest by JoinAll, which the entry calls at shutdown once the signal
// is closed, and the destructor.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { JoinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  void Start(std::function<void()> fn);
  // Waits for every thread started so far.
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

// The stacks of one pool's threads, carved from one mapping with a guard page below each.
// The C library unmaps a stack it made when its thread ends, and ten thousand threads ending
// at once queue behind one another for that; threads on these stacks end without freeing
// anything. The mapping goes with the object, which must outlive the threads (join them).
class PoolStacks {
 public:
  PoolStacks(std::size_t count, std::size_t stack_bytes);
  ~PoolStacks();
  PoolStacks(const PoolStacks&) = delete;
  PoolStacks& operator=(const PoolStacks&) = delete;

  // Starts `fn` on a joinable thread on stack `index` (below the count).
  base::Result<pthread_t> Start(std::size_t index, std::function<void()> fn);

 private:
  std::size_t count_, stack_bytes_, slot_bytes_;
  char* base_ = nullptr;
};

}  // namespace agents

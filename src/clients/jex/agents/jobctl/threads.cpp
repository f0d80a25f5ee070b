/*
 * Starts threads in three ways. StartThread and PoolStacks::Start both pass a heap-allocated
 * std::function to pthread_create through CreateThread, and ThreadMain takes ownership and frees
 * it after running it. PoolStacks also supplies a stack carved from one PROT_NONE reservation,
 * with an inaccessible page below each stack. ThreadGroup keeps std::thread entries with a shared
 * done flag; finished entries are joined when a new thread starts, and the rest are joined in
 * JoinAll.
 */
#include "clients/jex/agents/jobctl/threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace agents {
namespace {

void* ThreadMain(void* arg) {
  // The new thread is the function's only owner once pthread_create has succeeded, so the function
  // is freed here when the thread returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Creates a thread running `fn` with the given attributes, which it then destroys.
base::Result<pthread_t> CreateThread(pthread_attr_t& attr, std::function<void()> fn) {
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, ThreadMain, arg);
  // The attributes are destroyed on both paths. On failure no thread ever ran, so the function is
  // deleted here.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return base::Fail(base::Error::FromErrno(rc, "start thread"));
  }
  return tid;
}

}  // namespace

base::Result<pthread_t> StartThread(std::function<void()> fn, std::size_t stack_bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  return CreateThread(attr, std::move(fn));
}

void ThreadGroup::Start(std::function<void()> fn) {
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    // The acquire load pairs with the release store after fn, so a true flag means fn has
    // returned. Such entries are moved out under the lock.
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true, std::memory_order_release);
                      }),
                      done});
  // These threads have already set their flag, so each join waits only for the thread to leave its
  // lambda.
  for (Entry& e : finished) e.thread.join();
}

void ThreadGroup::JoinAll() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mu_);
    // Entries are swapped out under the lock and joined outside it, so Start is not blocked during
    // the joins. Threads started after the swap are left for a later JoinAll or the destructor.
    all.swap(threads_);
  }
  for (Entry& e : all) e.thread.join();
}

PoolStacks::PoolStacks(std::size_t count, std::size_t stack_bytes) : count_(count) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds the size up to whole pages and to at least PTHREAD_STACK_MIN. Example with 4096-byte
  // pages: 10000 bytes become 12288, and a slot is 16384 bytes, one guard page plus the stack.
  stack_bytes_ = std::max((stack_bytes + page - 1) / page * page, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  slot_bytes_ = page + stack_bytes_;
  // With no stacks requested nothing is mapped, and Start then fails the same way as after a
  // failed mapping.
  if (count_ == 0) return;
  // Reserves address space only: a stack's pages are backed once its thread touches them.
  void* m = ::mmap(nullptr, count_ * slot_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  base_ = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

PoolStacks::~PoolStacks() {
  if (base_) ::munmap(base_, count_ * slot_bytes_);
}

base::Result<pthread_t> PoolStacks::Start(std::size_t index, std::function<void()> fn) {
  if (!base_) return base::Fail(base::Error::FromErrno(ENOMEM, "reserve thread stacks"));
  // The slot's first page stays inaccessible: the guard below the stack, which grows down.
  char* stack = base_ + index * slot_bytes_ + (slot_bytes_ - stack_bytes_);
  // Only the stack becomes read-write. The page below it stays PROT_NONE, so running off the stack
  // faults.
  if (::mprotect(stack, stack_bytes_, PROT_READ | PROT_WRITE) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "map thread stack"));
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_bytes_);
  return CreateThread(attr, std::move(fn));
}

}  // namespace agents

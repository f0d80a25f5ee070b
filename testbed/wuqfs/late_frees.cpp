/*
 * Closes queued descriptors on one worker thread, which the constructor starts and the destructor
 * joins. Close only queues a descriptor and wakes the thread, which closes them in arrival order.
 */
#include "late_frees.h"

#include <unistd.h>

namespace wuqfs {

LateFrees::LateFrees() : thread_([this] { Run(); }) {}

LateFrees::~LateFrees() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LateFrees::Close(int fd) {
  {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }
  wake_.notify_one();
}

void LateFrees::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !fds_.empty(); });
    if (fds_.empty()) return;  // stopped, and nothing left to close
    const int fd = fds_.front();
    fds_.pop_front();
    // The lock is released during close, so Close calls never wait while a close frees storage.
    lock.unlock();
    close(fd);
    lock.lock();
  }
}

}  // namespace wuqfs

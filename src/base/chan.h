// base/chan.h: a bounded first-in-first-out channel between threads.
//
// Capacity 0 is a rendezvous: Send() returns only once a receiver has taken the value.
// Capacity n > 0 buffers up to n values; Send() waits while the buffer is full. Close()
// ends the channel: receivers drain what is buffered and then see kClosed; a sender that
// is waiting, or sends later, gets false and its value is not delivered.
//
// Any number of threads may send and receive at once. Receives that also watch a
// StopSignal return kStopped as soon as the signal closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/stop_signal.h"

namespace base {

enum class RecvStatus { kValue, kClosed, kEmpty, kTimeout, kStopped };

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends v, waiting for room (or, with capacity 0, for a receiver to take it).
  // Returns false, without delivering v, when the channel is or becomes closed first.
  bool Send(T v) {
    std::unique_lock lock(mu_);
    send_cv_.wait(lock, [&] { return closed_ || HasRoom(); });
    if (closed_) return false;
    items_.push_back(std::move(v));
    const std::uint64_t ticket = ++pushed_;
    recv_cv_.notify_one();
    if (cap_ > 0) return true;
    // Rendezvous: wait until a receiver has taken this very value.
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    // Closed before anyone took it: withdraw it (it is the one item of a rendezvous).
    items_.clear();
    return false;
  }

  // Sends v only if that needs no waiting: there is room in the buffer, or (capacity 0) a
  // receiver is already waiting. Returns false otherwise, v left untouched.
  bool TrySend(T& v) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (cap_ > 0) {
      if (items_.size() >= cap_) return false;
      items_.push_back(std::move(v));
      recv_cv_.notify_one();
      return true;
    }
    if (waiting_receivers_ <= claimed_ || !items_.empty()) return false;
    items_.push_back(std::move(v));
    const std::uint64_t ticket = ++pushed_;
    ++claimed_;  // one waiting receiver is bound to take it
    recv_cv_.notify_one();
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return true;  // a receiver was waiting; Close() lets it drain this value first
  }

  // Receives the next value, waiting for one. nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    T out;
    if (Receive(out, nullptr, nullptr, {}) == RecvStatus::kValue) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  // Waits for a value, for the close of the channel, or for `stop`.
  RecvStatus Recv(T& out, const StopSignal& stop) { return Receive(out, &stop, nullptr, {}); }

  // Waits for a value or the close of the channel until `deadline` on `clock`.
  RecvStatus RecvUntil(T& out, Clock& clock, Clock::TimePoint deadline, const StopSignal* stop = nullptr) {
    return Receive(out, stop, &clock, deadline);
  }

  // Takes a value only if one is ready now.
  RecvStatus TryRecv(T& out) {
    std::unique_lock lock(mu_);
    if (!items_.empty()) {
      TakeFront(out);
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Closes the channel. Later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    send_cv_.notify_all();
    recv_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return cap_ == 0 ? 0 : items_.size();
  }
  std::size_t Cap() const { return cap_; }

 private:
  bool HasRoom() const { return cap_ > 0 ? items_.size() < cap_ : items_.empty(); }

  void TakeFront(T& out) {
    out = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    send_cv_.notify_one();
    if (cap_ == 0) taken_cv_.notify_all();
  }

  RecvStatus Receive(T& out, const StopSignal* stop, Clock* clock, Clock::TimePoint deadline) {
    // The stop signal learns of this receiver only once it has to sleep: a value that is
    // ready is taken without touching the signal's list, which every waiting thread of the
    // process shares. Declared before the lock, so that it leaves the list unlocked.
    std::optional<ScopedWaiter> stop_waiter;
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    RecvStatus status;
    for (;;) {
      if (!items_.empty()) {
        if (claimed_ > 0) --claimed_;
        TakeFront(out);
        status = RecvStatus::kValue;
        break;
      }
      if (closed_) {
        status = RecvStatus::kClosed;
        break;
      }
      if (stop && stop->IsClosed()) {
        status = RecvStatus::kStopped;
        break;
      }
      if (stop && !stop_waiter) {
        // Registered under our lock (which the list allows): a close from now on wakes this
        // wait, and one before it is seen by the check above, made again.
        stop_waiter.emplace(stop->waiters(), mu_, recv_cv_);
        continue;
      }
      if (clock) {
        if (!clock->WaitUntil(recv_cv_, lock, deadline) && items_.empty() && !closed_) {
          status = RecvStatus::kTimeout;
          break;
        }
      } else {
        recv_cv_.wait(lock);
      }
    }
    --waiting_receivers_;
    return status;
  }

  const std::size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_, recv_cv_, taken_cv_;
  std::deque<T> items_;
  std::uint64_t pushed_ = 0, taken_ = 0;
  std::size_t waiting_receivers_ = 0, claimed_ = 0;
  bool closed_ = false;
};

}  // namespace base

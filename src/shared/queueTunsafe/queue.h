// queueTunsafe/queue.h: an unbounded first-in-first-out list for ONE thread.
//
// Not safe for use by more than one thread: its owner (a pool's manager thread) is the only
// one that touches it, so it needs no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace queueTunsafe {

template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { Init(); }

  // Empties the list.
  void Init() {
    while (head_) head_ = std::move(head_->next);  // iterative: no deep recursion on long lists
    tail_ = nullptr;
    size_ = 0;
  }

  // Appends v at the tail.
  void EnqueueTUnsafe(T v) {
    auto e = std::make_unique<Element>(Element{std::move(v), nullptr});
    Element* raw = e.get();
    if (tail_) {
      tail_->next = std::move(e);
    } else {
      head_ = std::move(e);
    }
    tail_ = raw;
    ++size_;
  }

  // Takes the head, or nothing when the list is empty.
  std::optional<T> DequeueTUnsafe() {
    if (!head_) return std::nullopt;
    std::optional<T> v(std::move(head_->value));
    head_ = std::move(head_->next);
    if (!head_) tail_ = nullptr;
    --size_;
    return v;
  }

  std::size_t Len() const { return size_; }

 private:
  struct Element {
    T value;
    std::unique_ptr<Element> next;
  };

  std::size_t size_ = 0;
  std::unique_ptr<Element> head_;
  Element* tail_ = nullptr;
};

}  // namespace queueTunsafe

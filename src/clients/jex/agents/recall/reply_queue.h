// agents/recall/reply_queue.h: where a recall task hands its one result, and the chunk queue of a
// recall.
//
// A task calls Put exactly once. Put returns once the consumer has the result or holds room
// for it; implementations given to pool tasks must never make Put wait for ever, so that a
// pool worker is never lost to a consumer that stopped listening.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/chan.h"
#include "base/stop_signal.h"

namespace shared {

template <class T>
class ReplyQueue {
 public:
  virtual ~ReplyQueue() = default;
  virtual void Put(T result) = 0;
};

// A reply queue over a channel with room for the one result (Put never waits).
template <class T>
class ChanReply final : public ReplyQueue<T> {
 public:
  ChanReply() : ch_(1) {}
  void Put(T result) override { ch_.Send(std::move(result)); }
  base::Chan<T>& Chan() { return ch_; }

 private:
  base::Chan<T> ch_;
};

// The chunk queue of one recall (ChunkQueue): bounded; producers wait while it is full.
// Close() says no more items come. Cancel() (by the consumer) drops what is queued, makes
// every waiting and later Put fail at once and closes Cancelled(), so that no producer is
// left waiting on a consumer that has ended.
template <class Item>
class ChunkQueueT {
 public:
  virtual ~ChunkQueueT() = default;
  // Waits while the queue is full; false (item not queued) once closed or cancelled.
  virtual bool Put(Item item) = 0;
  virtual void Close() = 0;
  virtual const base::StopSignal& Cancelled() const = 0;
};

// A chunk queue over a channel, for a consumer that reads the channel itself.
template <class Item>
class ChanChunkQueue final : public ChunkQueueT<Item> {
 public:
  explicit ChanChunkQueue(std::size_t capacity) : ch_(capacity) {}
  bool Put(Item item) override { return !cancelled_.IsClosed() && ch_.Send(std::move(item)); }
  void Close() override { ch_.Close(); }
  const base::StopSignal& Cancelled() const override { return cancelled_; }
  void Cancel() {
    cancelled_.Close();
    ch_.Close();
  }
  base::Chan<Item>& Chan() { return ch_; }

 private:
  base::Chan<Item> ch_;
  base::StopSignal cancelled_;
};

}  // namespace shared

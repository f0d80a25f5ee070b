/*
 * Carries one recall's traffic to its coordinator under one mutex and two condition variables.
 * Producers block in Put while 100 chunk items wait. Pool tasks append results without limit. Next
 * drains results before chunks and reports the chunk lane's close once. It returns a Tick when the
 * deadline wait ends with no result waiting.
 */
#include "clients/jex/agents/recall/recall_mailbox.h"

namespace agents {

bool RecallMailbox::Put(shared::AddChunkInputT item) {
  std::unique_lock lock(mu_);
  // The producer also wakes on Close or Cancel, so a producer blocked on a full queue returns
  // false instead of waiting forever.
  producer_cv_.wait(lock, [&] { return chunks_closed_ || cancelled_.IsClosed() || chunks_.size() < kChunkQueueCapacity; });
  if (chunks_closed_ || cancelled_.IsClosed()) return false;
  chunks_.push_back(std::move(item));
  consumer_cv_.notify_one();
  return true;
}

void RecallMailbox::Close() {
  std::lock_guard lock(mu_);
  chunks_closed_ = true;
  // The consumer is woken too, so it can report ChunkClosed after taking the last queued item.
  consumer_cv_.notify_all();
  producer_cv_.notify_all();
}

void RecallMailbox::Cancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_.Close();
    // Queued items are dropped, so Next reports ChunkClosed at once when chunks are wanted.
    chunks_.clear();
    consumer_cv_.notify_all();
    producer_cv_.notify_all();
  }
}

void RecallMailbox::PushResult(Event e) {
  {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(e));
  }
  // Woken after the lock is let go, the coordinator does not wait for it once more.
  consumer_cv_.notify_one();
}

void RecallMailbox::PutBoth(shared::DeleteFileMetaDataOutputT file, shared::DeleteChunksOutputT chunks) {
  {
    std::lock_guard lock(mu_);
    // Pushed under one lock, so the two results sit next to each other: Next returns the file
    // delete and then the chunk delete, with no other result between them.
    results_.push_back(std::move(file));
    results_.push_back(std::move(chunks));
  }
  consumer_cv_.notify_one();
}

RecallMailbox::Event RecallMailbox::Next(base::Clock::TimePoint tick_deadline, bool want_chunks) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!results_.empty()) {
      Event e = std::move(results_.front());
      results_.pop_front();
      return e;
    }
    if (want_chunks) {
      if (!chunks_.empty()) {
        shared::AddChunkInputT item = std::move(chunks_.front());
        chunks_.pop_front();
        // Taking an item frees a slot, so one producer blocked on a full queue may continue.
        producer_cv_.notify_one();
        return item;
      }
      // Checked only once the queue is empty, so the close comes after the last item, and
      // close_reported_ keeps it to one report.
      if ((chunks_closed_ || cancelled_.IsClosed()) && !close_reported_) {
        close_reported_ = true;
        return ChunkClosed{};
      }
    }
    // When WaitUntil returns false and no result is waiting, a Tick is returned even if chunk
    // items arrived meanwhile. Otherwise the loop checks the lanes again.
    if (!clock_.WaitUntil(consumer_cv_, lock, tick_deadline)) {
      if (results_.empty()) return Tick{};
    }
  }
}

}  // namespace agents

// agents/recall/recall_mailbox.h: everything that reaches the coordinating thread of one recall, in
// one place it can wait on.
//
// Two lanes behind one mutex: the chunk queue (ChunkQueue: bounded to 100 items, closed by
// its producer, cancelled by the coordinator) and the task results (unbounded; a result is
// never refused, so a pool worker never waits on the coordinator). Next() hands the
// coordinator one event at a time: a result first when one is waiting, else a chunk item (or
// the chunk queue's close), else a tick when the deadline passes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <variant>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "clients/jex/agents/recall/recall_tasks.h"

namespace agents {

class RecallMailbox final : public shared::ChunkQueue,
                            public shared::ReplyQueue<shared::DownloadChunkOutputT>,
                            public shared::ReplyQueue<shared::WriteChunkOutputT>,
                            public shared::ReplyQueue<shared::DeleteFileMetaDataOutputT>,
                            public shared::ReplyQueue<shared::DeleteChunksOutputT> {
 public:
  static constexpr std::size_t kChunkQueueCapacity = 100;

  struct ChunkClosed {};
  struct Tick {};
  using Event = std::variant<Tick, ChunkClosed, shared::AddChunkInputT, shared::DownloadChunkOutputT,
                             shared::WriteChunkOutputT, shared::DeleteFileMetaDataOutputT, shared::DeleteChunksOutputT>;

  explicit RecallMailbox(base::Clock& clock) : clock_(clock) {}

  // The chunk queue.
  bool Put(shared::AddChunkInputT item) override;
  void Close() override;
  const base::StopSignal& Cancelled() const override { return cancelled_; }
  // Drops queued chunk items and refuses every later one; waiting producers return false.
  void Cancel();

  // The result lanes.
  void Put(shared::DownloadChunkOutputT r) override { PushResult(std::move(r)); }
  void Put(shared::WriteChunkOutputT r) override { PushResult(std::move(r)); }
  void Put(shared::DeleteFileMetaDataOutputT r) override { PushResult(std::move(r)); }
  void Put(shared::DeleteChunksOutputT r) override { PushResult(std::move(r)); }
  // The two deletes' results, in this order, with one wake-up of the coordinator.
  void PutBoth(shared::DeleteFileMetaDataOutputT file, shared::DeleteChunksOutputT chunks);

  // The next event; chunk items only while `want_chunks`. The close of the chunk queue is
  // reported once, after its last item.
  Event Next(base::Clock::TimePoint tick_deadline, bool want_chunks);

 private:
  void PushResult(Event e);

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable consumer_cv_, producer_cv_;
  std::deque<shared::AddChunkInputT> chunks_;
  bool chunks_closed_ = false, close_reported_ = false;
  std::deque<Event> results_;
  base::StopSignal cancelled_;
};

}  // namespace agents

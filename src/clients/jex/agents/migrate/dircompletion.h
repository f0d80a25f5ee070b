// agents/migrate/dircompletion.h: the completion tracking of the directories of shadow-volume runs.
//
// DirProcessCompletion registers one tracker per directory and returns at once. A
// tracker counts its directory's "migrated" messages down from SizeOfDir; when the count
// steps from 1 to 0 it marks the directory processed in the journal ("setispxtprocessed",
// once) and tells its parent "migrated". "skipped" tells the parent at once; "closechannel"
// is passed on to the sub-directories' trackers and ends the tracker.
//
// All trackers of one TrackerService are served by one thread that drains their queues in
// turn (pausing 2 ms after a busy pass, longer while all are idle), instead of one polling
// thread per directory; a message to a full queue waits in the sender's outbox. The messages
// and their order per queue are those of one thread per directory. The thread starts with the
// first tracker, waits while none is left, and is stopped and joined by the destructor.
//
// A run ends its trackers with "closechannel" once its files are done. It first waits until
// the trackers have settled (SettleDirTrackers): the last "migrated" of a directory may still
// sit in its queue then, and "closechannel" would take its place unread, leaving that
// directory and its ancestors unmarked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "clients/jex/agents/jobctl/stages.h"

namespace agents {

// The directory completion tracking of the stage table (AgentStages makes one per table).
class TrackerService final : public DirCompletion {
 public:
  // The loop's pauses between passes wait on `clock`, which outlives this service.
  explicit TrackerService(base::Clock& clock);
  // Stops the loop thread and joins it; trackers still registered are dropped unserved.
  ~TrackerService() override;
  TrackerService(const TrackerService&) = delete;
  TrackerService& operator=(const TrackerService&) = delete;

  void DirProcessCompletion(DirProcessRequest& item) override;
  void DirRequestQueued() override;
  void SettleDirTrackers(const base::StopSignal& quit) override;
  std::size_t ActiveDirTrackers() override;

  struct Tracker;

 private:
  void Loop();

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable wake_cv_;     // the loop: a tracker came while it was idle, or stop
  std::condition_variable settled_cv_;  // SettleDirTrackers
  std::vector<std::unique_ptr<Tracker>> incoming_;
  std::size_t active_ = 0;
  std::size_t pending_ = 0;  // requests queued, not yet registered
  bool running_ = false;     // the loop has trackers to serve
  bool stop_ = false;
  std::uint64_t passes_ = 0, last_busy_pass_ = 0;
  std::thread loop_;
};

}  // namespace agents

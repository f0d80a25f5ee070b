/*
 * Keeps the directory completion trackers: DirProcessCompletion wraps each request in a Tracker
 * and hands it through incoming_, under mu_, to a single loop thread. Each pass, the loop moves
 * new trackers into its own list, calls Serve on every tracker and drops those that are closing
 * with an empty outbox. Between passes it pauses 2 ms after work and up to 64 ms while idle. Serve
 * first flushes the tracker's outbox so no queue sees messages out of order, then reads the
 * directory's own queue. The counters active_, pending_, passes_ and last_busy_pass_, shared under
 * mu_, let SettleDirTrackers see when a whole pass started after its call and found no work.
 */
#include "clients/jex/agents/migrate/dircompletion.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/qlog/qlog.h"

namespace agents {

// One per registered directory; once the loop has moved it out of incoming_, only the loop thread
// touches it.
struct TrackerService::Tracker {
  struct Pending {
    std::shared_ptr<DirMsgQueue> to;
    std::string msg;
  };
  DirProcessRequest req;
  // Taken from SizeOfDir and stepped down once per "migrated" read.
  std::int64_t counter = 0;
  bool closing = false;          // "closechannel" seen: ends once its outbox is empty
  std::deque<Pending> outbox;    // messages waiting for room in a full queue
};

namespace {

using namespace std::chrono_literals;

using Tracker = TrackerService::Tracker;

// Marks a directory processed in the journal: an error unless the journal answered 200.
base::Error SetIsPXTProcessed(const std::string& folder_id) {
  // The body is {"fileid":<folder_id>}, with the id escaped as a JSON string by AppendJsonString.
  std::string body = "{\"fileid\":";
  base::AppendJsonString(body, folder_id);
  body += '}';
  auto client = httpclient::HttpClient();
  if (!client) {
    base::Error err = base::Error::WithCode(base::ErrorCode::kUnavailable, "the HTTPS client is not set up");
    qlog::Errorf("Failed to create http req for setting isPXTProcessed flag in metadata journal table %s ", err);
    return err;
  }
  const auto req = httpclient::MakeRequest({.host = httpclient::Servers().MetadataServer,
                                            .path = "metadata/setispxtprocessed",
                                            .content_type = "",
                                            .token = httpclient::AuthToken().Load()},
                                           body);
  qlog::Debugf("Sending request to %s fileid %s", req.url, folder_id);
  auto resp = client->Post(req);
  if (!resp) {
    qlog::Errorf("Failed to update isPXTProcessed flag in metadata journal table %s ", resp.error());
    return resp.error();
  }
  // Only exactly 200 counts; any other status, even another 2xx, is an error, so Serve does not
  // tell the parent "migrated".
  if (resp->status != 200) {
    qlog::Errorf("Status code returned is %d ", resp->status);
    return base::Error::New(base::Sprintf("Status code returned is %d", resp->status));
  }
  qlog::Debugf("DirProcessCompletion: isPXTProcessed flag for fileid %v is set\n", folder_id);
  return {};
}

// Sends at once only while the outbox is empty, so a later message never overtakes one already
// waiting. A message to a closed queue is dropped, one to a full queue waits in the outbox, and
// one to a null queue is discarded.
void Post(Tracker& t, const std::shared_ptr<DirMsgQueue>& to, std::string msg) {
  if (!to) return;
  if (t.outbox.empty()) {
    if (to->TrySend(msg) || to->IsClosed()) return;
  }
  t.outbox.push_back({to, std::move(msg)});
}

// Handles what is in one tracker's queue; true when anything happened.
bool Serve(Tracker& t) {
  bool busy = false;
  while (!t.outbox.empty()) {
    auto& p = t.outbox.front();
    // Flushing stops at the first message still blocked, which keeps the order; a closed target
    // counts as delivered and its message is discarded.
    if (!p.to->TrySend(p.msg) && !p.to->IsClosed()) break;
    t.outbox.pop_front();
    busy = true;
  }
  // A closing tracker no longer reads its own queue; it only drains its outbox.
  if (t.closing) return busy;
  std::string msg;
  while (t.req.CurDirChan && t.req.CurDirChan->TryRecv(msg) == base::RecvStatus::kValue) {
    busy = true;
    if (msg == "skipped") {
      Post(t, t.req.ParentDirChan, "migrated");
    } else if (msg == "migrated") {
      // Post-decrement compares before stepping down, so only the step from 1 to 0 marks the
      // directory. With SizeOfDir 3, the third "migrated" triggers it and later ones only drive
      // the count negative; a count starting at 0 or below never triggers.
      if (t.counter-- == 1) {
        qlog::Debugf(
            "DirProcessCompletion: All the files for dir with fileid %s are migrated, Going to set flag in Db\n",
            t.req.FileId);
        // When the journal update fails the parent is not told, so the parent's count does not
        // reach zero either.
        if (SetIsPXTProcessed(t.req.FileId).IsNil()) Post(t, t.req.ParentDirChan, "migrated");
      }
    } else if (msg == "closechannel") {
      std::vector<std::shared_ptr<DirMsgQueue>> children;
      if (t.req.ChildDirChan) {
        // The child list is copied under its mutex so the posts below run without holding it.
        std::lock_guard lock(t.req.ChildDirChan->mu);
        children = t.req.ChildDirChan->queues;
      }
      for (const auto& child : children) {
        std::string left;
        // Reads one leftover message from each child queue and only logs it, which frees a slot
        // for "closechannel" in a full queue.
        if (child->TryRecv(left) == base::RecvStatus::kValue)
          qlog::Debugf("DirProcessCompletion: Channel has some data ch %v\n", left);
        Post(t, child, "closechannel");
      }
      t.closing = true;
      // Returns at once: anything behind "closechannel" in this queue stays unread.
      return true;
    }
  }
  return busy;
}

}  // namespace

TrackerService::TrackerService(base::Clock& clock) : clock_(clock) {}

// Sets stop_ under mu_, wakes both an idle loop and any SettleDirTrackers waiter, then joins; the
// loop returns at its next check of stop_.
TrackerService::~TrackerService() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_cv_.notify_all();
  settled_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

// `item` is moved from. After stop_ the new tracker is discarded. The thread is created once;
// later an idle loop is woken through wake_cv_. A loop that is still running is not notified and
// picks the tracker up after its current pause.
void TrackerService::DirProcessCompletion(DirProcessRequest& item) {
  auto t = std::make_unique<Tracker>();
  t->counter = item.SizeOfDir;
  t->req = std::move(item);
  std::lock_guard lock(mu_);
  if (stop_) return;
  incoming_.push_back(std::move(t));
  ++active_;
  // Pairs with DirRequestQueued: the announced request is now registered, and the count never goes
  // below zero.
  if (pending_ > 0) --pending_;
  if (!running_) {
    running_ = true;
    if (!loop_.joinable()) {
      loop_ = std::thread([this] { Loop(); });
    } else {
      wake_cv_.notify_one();
    }
  }
}

std::size_t TrackerService::ActiveDirTrackers() {
  std::lock_guard lock(mu_);
  return active_;
}

void TrackerService::DirRequestQueued() {
  std::lock_guard lock(mu_);
  // Keeps SettleDirTrackers from returning while a request is announced but not yet registered.
  ++pending_;
}

void TrackerService::SettleDirTrackers(const base::StopSignal& quit) {
  base::ScopedWaiter waiter(quit.waiters(), mu_, settled_cv_);
  std::unique_lock lock(mu_);
  // Pass start+1 may have begun before this call, so a full pass after the call needs passes_ >=
  // start+2, and last_busy_pass_ < passes_ means that pass did nothing. Example: start 5, pass 7
  // idle, last_busy_pass_ 6 < 7, so it is settled.
  const std::uint64_t start = passes_;
  settled_cv_.wait(lock, [&] {
    if (quit.IsClosed() || stop_) return true;
    if (pending_ > 0 || !incoming_.empty()) return false;
    // The last pass must have begun after this call, and found nothing to do.
    return !running_ || (passes_ >= start + 2 && last_busy_pass_ < passes_);
  });
}

void TrackerService::Loop() {
  std::list<std::unique_ptr<Tracker>> trackers;
  auto idle = 2ms;
  for (;;) {
    bool busy = false;
    {
      std::unique_lock lock(mu_);
      // With nothing to serve, the loop clears running_, wakes settlers, and sleeps until a
      // tracker arrives or stop_ is set.
      if (trackers.empty() && incoming_.empty()) {
        running_ = false;
        settled_cv_.notify_all();
        wake_cv_.wait(lock, [&] { return stop_ || !incoming_.empty(); });
        idle = 2ms;
      }
      if (stop_) return;
      // Taking in new trackers counts as work for this pass.
      busy = !incoming_.empty();
      for (auto& t : incoming_) {
        qlog::Debugf("DirProcessCompletion: Request for directory with fileid %s\n", t->req.FileId);
        trackers.push_back(std::move(t));
      }
      incoming_.clear();
    }
    std::size_t ended = 0;
    for (auto it = trackers.begin(); it != trackers.end();) {
      busy |= Serve(**it);
      if ((*it)->closing && (*it)->outbox.empty()) {
        it = trackers.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
    {
      std::lock_guard lock(mu_);
      active_ -= ended;
      ++passes_;
      // Passes that served messages or removed trackers are recorded as busy.
      if (busy || ended) last_busy_pass_ = passes_;
    }
    settled_cv_.notify_all();
    if (trackers.empty()) continue;  // idle: waits above for the next tracker
    // 2 ms after a busy pass; otherwise 4, 8, 16, 32 and then 64 ms, capped there.
    idle = busy ? 2ms : std::min<std::chrono::milliseconds>(idle * 2, 64ms);
    std::unique_lock lock(mu_);
    const auto deadline = clock_.Now() + idle;
    // The pause waits on wake_cv_ against the injected clock's deadline and checks stop_ whenever
    // it wakes.
    while (!stop_ && clock_.WaitUntil(wake_cv_, lock, deadline)) {
    }
    if (stop_) return;
  }
}

}  // namespace agents

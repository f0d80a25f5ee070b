// Completion tracking of the directories of shadow-volume runs: the "migrated", "skipped" and
// "closechannel" messages, the journal mark "setispxtprocessed" at lmqsim and the report to
// the parent directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/migrate/dircompletion.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr const char* kSetProcessed = "/api/v1/metadata/setispxtprocessed";

// One directory's tracker as the walk starts it.
struct Dir {
  std::shared_ptr<DirMsgQueue> queue = NewDirMsgQueue();
  std::shared_ptr<DirQueueList> children = std::make_shared<DirQueueList>();

  void Tell(const std::string& msg, int times = 1) {
    for (int i = 0; i < times; ++i) ASSERT_TRUE(queue->Send(msg));
  }
  void AddChild(const std::shared_ptr<DirMsgQueue>& q) {
    std::lock_guard lock(children->mu);
    children->queues.push_back(q);
  }
};

// The next message on q, waiting up to 20 s in real time.
std::string Next(DirMsgQueue& q) {
  std::string msg;
  auto& clock = base::Clock::Real();
  if (q.RecvUntil(msg, clock, clock.Now() + 20s) != base::RecvStatus::kValue) return "<nothing>";
  return msg;
}

class DirCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = migtest::Env::Start();
    // The journal of lmqsim knows no folders of these made-up ids: it marks them all.
    env_->Sim().Script(kSetProcessed, {{{"status", 200}, {"count", 1000}}});
  }
  std::vector<std::string> Marked() {
    std::vector<std::string> out;
    for (const auto& r : env_->Sim().Requests(kSetProcessed)) out.push_back(r["body"]);
    return out;
  }

  Dir Track(const std::string& id, const std::shared_ptr<DirMsgQueue>& parent, std::int64_t size) {
    Dir d;
    DirProcessRequest req{.FileId = id, .ParentDirChan = parent, .CurDirChan = d.queue, .ChildDirChan = d.children,
                          .SizeOfDir = size};
    trackers_.DirProcessCompletion(req);
    return d;
  }
  std::size_t ActiveDirTrackers() { return trackers_.ActiveDirTrackers(); }
  void AwaitNoTrackers() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (ActiveDirTrackers() != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
  }

  std::unique_ptr<migtest::Env> env_;
  TrackerService trackers_{base::Clock::Real()};  // stopped and joined before the environment goes
};

TEST_F(DirCompletion, TheLastEntryMarksTheDirectoryOnceAndTellsTheParent) {
  auto parent = NewDirMsgQueue();
  Dir dir = Track("dir-a", parent, 3);
  dir.Tell("migrated", 2);
  dir.Tell("migrated");
  EXPECT_EQ(Next(*parent), "migrated");
  EXPECT_THAT(Marked(), ElementsAre(R"({"fileid":"dir-a"})"));
  auto reqs = env_->Sim().Requests(kSetProcessed);
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], "test-token");

  // A fourth entry takes the count below zero and marks nothing. "closechannel" comes after it
  // on the same queue, so once it has reached the sub-directory the fourth was handled.
  auto child = NewDirMsgQueue();
  dir.AddChild(child);
  dir.Tell("migrated");
  dir.Tell("closechannel");
  EXPECT_EQ(Next(*child), "closechannel");
  EXPECT_EQ(parent->Len(), 0u);
  EXPECT_EQ(Marked().size(), 1u);
  AwaitNoTrackers();
  EXPECT_EQ(ActiveDirTrackers(), 0u);
}

TEST_F(DirCompletion, ADirectoryAlreadyProcessedTellsTheParentWithoutAMark) {
  auto parent = NewDirMsgQueue();
  Dir dir = Track("dir-done", parent, 5);
  dir.Tell("skipped");
  EXPECT_EQ(Next(*parent), "migrated");
  auto child = NewDirMsgQueue();
  dir.AddChild(child);
  dir.Tell("closechannel");
  EXPECT_EQ(Next(*child), "closechannel");
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(parent->Len(), 0u);
}

TEST_F(DirCompletion, ATreeIsMarkedBottomUpAndClosedTopDown) {
  // top <- root {file, sub <- {file, subsub <- {file}}}
  auto top = NewDirMsgQueue();
  Dir root = Track("root", top, 2);
  Dir sub = Track("sub", root.queue, 2);
  root.AddChild(sub.queue);
  Dir subsub = Track("subsub", sub.queue, 1);
  sub.AddChild(subsub.queue);
  EXPECT_EQ(ActiveDirTrackers(), 3u);

  root.Tell("migrated");
  sub.Tell("migrated");
  EXPECT_EQ(top->Len(), 0u);
  subsub.Tell("migrated");
  EXPECT_EQ(Next(*top), "migrated");
  EXPECT_THAT(Marked(), ElementsAre(R"({"fileid":"subsub"})", R"({"fileid":"sub"})", R"({"fileid":"root"})"));

  root.Tell("closechannel");
  AwaitNoTrackers();
  EXPECT_EQ(ActiveDirTrackers(), 0u);
  EXPECT_EQ(top->Len(), 0u);
}

TEST_F(DirCompletion, AnEmptyDirectoryNeverCompletesItsAncestors) {
  auto top = NewDirMsgQueue();
  Dir root = Track("root", top, 2);
  Dir empty = Track("empty", root.queue, 0);
  root.AddChild(empty.queue);
  root.Tell("migrated");  // the one file beside the empty directory
  auto grandchild = NewDirMsgQueue();
  empty.AddChild(grandchild);
  root.Tell("closechannel");
  EXPECT_EQ(Next(*grandchild), "closechannel");  // passed down through the empty directory
  AwaitNoTrackers();
  EXPECT_TRUE(Marked().empty());
  EXPECT_EQ(top->Len(), 0u);
}

// The end of a run: its files have all put their messages; it settles the trackers, then takes
// one waiting message from each top-level queue and closes it. No directory's last message may
// be taken unread.
TEST_F(DirCompletion, ARunSettlesItsTrackersBeforeItClosesThem) {
  constexpr int kFiles = 400;
  base::StopSignal quit;
  auto top = NewDirMsgQueue();
  // The walk has queued both directories' requests; the deeper one is registered later.
  trackers_.DirRequestQueued();
  trackers_.DirRequestQueued();
  Dir root = Track("root", top, 2);  // a file and "sub"
  std::atomic<bool> settled{false};
  std::jthread settle([&] {
    trackers_.SettleDirTrackers(quit);
    settled = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(settled) << "settled while a queued directory was not registered";
  Dir sub = Track("sub", root.queue, kFiles);
  settle.join();
  root.AddChild(sub.queue);
  sub.Tell("migrated", kFiles);
  root.Tell("migrated");
  trackers_.SettleDirTrackers(quit);

  std::string left;
  EXPECT_NE(root.queue->TryRecv(left), base::RecvStatus::kValue) << "unread: " << left;
  ASSERT_TRUE(root.queue->Send("closechannel"));
  AwaitNoTrackers();
  EXPECT_THAT(Marked(), ElementsAre(R"({"fileid":"sub"})", R"({"fileid":"root"})"));
  EXPECT_EQ(Next(*top), "migrated");

  // A request that never gets registered (dropped at shutdown) holds nobody past the stop.
  trackers_.DirRequestQueued();
  quit.Close();
  trackers_.SettleDirTrackers(quit);
}

TEST_F(DirCompletion, AFailedMarkLeavesTheParentUntold) {
  struct Case {
    const char* name;
    nlohmann::json steps;
  } cases[] = {{"refused", {{{"status", 500}, {"body", "journal down"}}}},
               {"not found", {{{"status", 404}}}},
               {"accepted but not 200", {{{"status", 202}}}},
               {"no reply", {{{"drop", true}}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    env_->Sim().Script(kSetProcessed, c.steps);
    auto parent = NewDirMsgQueue();
    Dir dir = Track("dir-f", parent, 1);
    dir.Tell("migrated");
    auto child = NewDirMsgQueue();
    dir.AddChild(child);
    dir.Tell("closechannel");
    EXPECT_EQ(Next(*child), "closechannel");
    EXPECT_EQ(parent->Len(), 0u);
    EXPECT_EQ(Marked().size(), 1u);  // sent once, not retried
  }
}

TEST_F(DirCompletion, CloseTakesOneWaitingMessageFromEachSubDirectoryFirst) {
  Dir dir = Track("dir-c", NewDirMsgQueue(), 9);
  // Queues of sub-directories whose trackers have not started, so nothing else reads them.
  auto busy = NewDirMsgQueue();
  ASSERT_TRUE(busy->Send("migrated"));
  ASSERT_TRUE(busy->Send("skipped"));
  auto idle = NewDirMsgQueue();
  dir.AddChild(busy);
  dir.AddChild(idle);
  dir.Tell("closechannel");
  EXPECT_EQ(Next(*idle), "closechannel");
  EXPECT_EQ(Next(*busy), "skipped");
  EXPECT_EQ(Next(*busy), "closechannel");
}

TEST_F(DirCompletion, AFullParentQueueHoldsOnlyItsSender) {
  auto full = std::make_shared<DirMsgQueue>(1);
  ASSERT_TRUE(full->Send("earlier"));
  Dir waiting = Track("dir-w", full, 1);
  waiting.Tell("skipped");
  // Another directory's tracker is not held up by it.
  auto other_parent = NewDirMsgQueue();
  Dir other = Track("dir-o", other_parent, 1);
  other.Tell("skipped");
  EXPECT_EQ(Next(*other_parent), "migrated");
  // Room in the full queue: the held message is delivered, in order.
  EXPECT_EQ(Next(*full), "earlier");
  EXPECT_EQ(Next(*full), "migrated");
  for (Dir* d : {&waiting, &other}) d->Tell("closechannel");
  AwaitNoTrackers();
  EXPECT_EQ(ActiveDirTrackers(), 0u);
}

}  // namespace
}  // namespace agents

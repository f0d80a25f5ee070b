#include "shared/pool/pool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/qlog/qlog.h"

namespace pool {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// The agent's log at a chosen level, read back.
class Log {
 public:
  explicit Log(const char* level) {
    char dir[] = "/tmp/pool_test.XXXXXX";
    path_ = std::string(mkdtemp(dir)) + "/agent.log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    qlog::QlogInit({fd_, level, ""});
  }
  ~Log() { ::close(fd_); }
  std::vector<std::string> Lines(std::string_view containing = "") const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (l.find(containing) != std::string::npos) lines.push_back(l);
    return lines;
  }

 private:
  std::string path_;
  int fd_;
};

// A task that records its start and waits until released.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Record {
  std::mutex mu;
  std::vector<int> started;
  std::atomic<int> running{0}, max_running{0}, finished{0};
};

class SlowTask final : public task::Task {
 public:
  SlowTask(int id, Record& rec, Gate& gate) : id_(id), rec_(rec), gate_(gate) {}
  void Execute(std::span<const std::any>) override {
    {
      std::lock_guard l(rec_.mu);
      rec_.started.push_back(id_);
    }
    const int now = ++rec_.running;
    int prev = rec_.max_running;
    while (now > prev && !rec_.max_running.compare_exchange_weak(prev, now)) {
    }
    gate_.Pass();
    --rec_.running;
    ++rec_.finished;
  }
  void Describe(std::string& out, bool plus) const override { out += base::Sprintf(plus ? "{id:%d}" : "{%d}", id_); }

 private:
  int id_;
  Record& rec_;
  Gate& gate_;
};

TEST(WorkerPoolTest, TwoWorkersRunTenTasksInOrderAtMostTwoAtOnce) {
  Log log("debug");
  Record rec;
  Gate gate;
  auto p = NewWorkerPool(2);
  ASSERT_FALSE(p->Do("download"));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p->AddTask(std::make_shared<SlowTask>(i, rec, gate)));
  // All ten were handed over although both workers are still blocked in their first task.
  EXPECT_LE(rec.running.load(), 2);
  gate.Open();
  while (rec.finished < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->Stop();

  EXPECT_LE(rec.max_running.load(), 2);
  // Tasks leave the pool in arrival order (they may then start and finish in any order).
  ASSERT_EQ(rec.started.size(), 10u);
  const auto moved = log.Lines("Moved task out of pending to taskQ.");
  ASSERT_EQ(moved.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_THAT(moved[i], HasSubstr(base::Sprintf("task={%d} Outgoing=%d ", i, i + 1)));

  const auto incoming = log.Lines("Incoming task:");
  ASSERT_EQ(incoming.size(), 10u);
  EXPECT_THAT(incoming[0], HasSubstr("PendingQManager: Incoming task: {id:0} on pool download"));
  const auto immediate = log.Lines("Immediately processing the task.");
  const auto queued = log.Lines("Queued the task in pending.");
  EXPECT_EQ(immediate.size() + queued.size(), 10u);
  EXPECT_THAT(immediate.at(0), HasSubstr("len=0 Incoming=1 of pool download"));
  EXPECT_EQ(log.Lines("Got task {id:").size(), 10u);
  EXPECT_EQ(log.Lines("Received task:0x").size(), 10u);
  EXPECT_THAT(log.Lines("Started PendingQManager"), Contains(HasSubstr("msg=\"[Started PendingQManager.. %s download]\"")));
}

// A task that notes the thread it ran on, then runs as SlowTask does.
class PlacedTask final : public task::Task {
 public:
  PlacedTask(int id, Record& rec, Gate& gate) : slow_(id, rec, gate) {}
  void Execute(std::span<const std::any> args) override {
    ran_on = std::this_thread::get_id();
    slow_.Execute(args);
  }
  void Describe(std::string& out, bool plus) const override { slow_.Describe(out, plus); }
  std::atomic<std::thread::id> ran_on{};

 private:
  SlowTask slow_;
};

void AwaitCount(const std::atomic<int>& count, int at_least) {
  while (count.load() < at_least) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(WorkerPoolTest, RunHereOrAddRunsOnTheCallerOnlyInAFreeWorkersPlace) {
  Log log("error");
  Record rec;
  Gate here_gate, worker_gate, open;
  open.Open();
  auto p = NewWorkerPool(1);
  ASSERT_FALSE(p->Do("download"));

  // An idle pool: the task runs on the caller's thread, and while it runs it holds the one
  // worker's place: a task handed over meanwhile waits for it to end.
  auto here = std::make_shared<PlacedTask>(0, rec, here_gate);
  std::thread caller([&] { EXPECT_FALSE(p->RunHereOrAdd(here)); });
  AwaitCount(rec.running, 1);
  EXPECT_EQ(here->ran_on.load(), caller.get_id());
  auto queued = std::make_shared<PlacedTask>(1, rec, open);
  ASSERT_FALSE(p->AddTask(queued));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rec.started, std::vector<int>{0}) << "a second task started beside the one run on the caller";
  here_gate.Open();
  caller.join();
  AwaitCount(rec.finished, 2);
  EXPECT_NE(queued->ran_on.load(), caller.get_id());

  // The worker busy: the task is handed over, and the call returns before it ran.
  auto busy = std::make_shared<PlacedTask>(2, rec, worker_gate);
  ASSERT_FALSE(p->AddTask(busy));
  AwaitCount(rec.running, 1);
  auto handed = std::make_shared<PlacedTask>(3, rec, open);
  ASSERT_FALSE(p->RunHereOrAdd(handed));
  EXPECT_EQ(rec.finished.load(), 2);
  worker_gate.Open();
  AwaitCount(rec.finished, 4);
  EXPECT_NE(handed->ran_on.load(), std::this_thread::get_id());
  EXPECT_EQ(rec.max_running.load(), 1);

  p->Stop();
  EXPECT_EQ(p->RunHereOrAdd(std::make_shared<PlacedTask>(4, rec, open)).Text(),
            "WorkerPool shutting down/already shut down. No new tasks can be served.");
  EXPECT_EQ(rec.finished.load(), 4);
}

// A task whose description, which the manager writes into its debug lines, waits at its
// second writing (the first is AddTask's, on the producer's thread) until released.
class HeldByItsDescription final : public task::Task {
 public:
  HeldByItsDescription(int id, Record& rec, Gate& gate) : id_(id), rec_(rec), gate_(gate) {}
  void Execute(std::span<const std::any>) override {
    std::lock_guard l(rec_.mu);
    rec_.started.push_back(id_);
  }
  void Describe(std::string& out, bool) const override {
    if (++described == 2) gate_.Pass();
    out += base::Sprintf("{%d}", id_);
  }
  mutable std::atomic<int> described{0};

 private:
  int id_;
  Record& rec_;
  Gate& gate_;
};

TEST(WorkerPoolTest, AddTaskReturnsWhileTheManagerIsBusyAndTheTasksRunInOrder) {
  Log log("debug");
  Record rec;
  Gate manager_gate, open;
  open.Open();
  auto p = NewWorkerPool(1);
  ASSERT_FALSE(p->Do("download"));
  auto first = std::make_shared<HeldByItsDescription>(0, rec, manager_gate);
  ASSERT_FALSE(p->AddTask(first));
  while (first->described < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The manager is held in its line about the first task: the next ones are queued at once.
  std::atomic<bool> added{false};
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(p->AddTask(std::make_shared<HeldByItsDescription>(i, rec, open)));
    added = true;
  });
  for (int i = 0; i < 10'000 && !added; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(added.load()) << "AddTask waited for the manager";
  manager_gate.Open();
  producer.join();
  auto started = [&] {
    std::lock_guard l(rec.mu);
    return rec.started.size();
  };
  while (started() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p->Stop();
  EXPECT_EQ(rec.started, (std::vector<int>{0, 1, 2, 3}));
}

TEST(WorkerPoolTest, StopOnIdlePoolEndsEveryWorker) {
  Log log("debug");
  auto p = NewWorkerPool(3);
  ASSERT_FALSE(p->Do("idle"));
  p->Stop();
  EXPECT_EQ(log.Lines("taskQ closed. Out!").size(), 3u);
  for (const auto& l : log.Lines("taskQ closed. Out!")) EXPECT_THAT(l, HasSubstr("level=error"));
  EXPECT_EQ(log.Lines("Total jobs processed 0").size(), 3u);
  EXPECT_EQ(log.Lines("Everyone stopped!!").size(), 1u);
  EXPECT_EQ(log.Lines("DATALOSS").size(), 0u);
  EXPECT_EQ(p->State(), WorkerPool::kCreated | WorkerPool::kStopping | WorkerPool::kStopped);
}

TEST(WorkerPoolTest, StopDropsPendingTasksWithTheDatalossLine) {
  Log log("error");
  Record rec;
  Gate first_gate, others_gate;
  auto p = NewWorkerPool(1);
  ASSERT_FALSE(p->Do("write"));
  ASSERT_FALSE(p->AddTask(std::make_shared<SlowTask>(0, rec, first_gate)));
  while (rec.running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(p->AddTask(std::make_shared<SlowTask>(i, rec, others_gate)));

  std::thread stopper([&] { p->Stop(); });
  // The manager reports the loss before the running task has finished.
  while (log.Lines("DATALOSS").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  first_gate.Open();
  others_gate.Open();
  stopper.join();

  const auto loss = log.Lines("DATALOSS");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_THAT(loss[0], HasSubstr("DATALOSS: 4 tasks pending in the in-memory queue of write. But, shutting down.."));
  EXPECT_EQ(rec.finished.load(), 1) << "only the running task completes";
  EXPECT_EQ(rec.started, std::vector<int>{0});
}

TEST(WorkerPoolTest, SecondStopReturnsAndLaterTasksAreRefused) {
  Log log("error");
  auto p = NewWorkerPool(1);
  ASSERT_FALSE(p->Do("meta"));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { p->Stop(); });
  for (auto& t : stoppers) t.join();
  Record rec;
  Gate gate;
  const base::Error err = p->AddTask(std::make_shared<SlowTask>(1, rec, gate));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "WorkerPool shutting down/already shut down. No new tasks can be served.");
  EXPECT_EQ(log.Lines("No new tasks can be served.").size(), 1u);
  EXPECT_EQ(p->Do("again").Text(), "WorkerPool in Shutdown progress/complete mode. Cant start now");
}

TEST(WorkerPoolTest, KeepAliveLinesOnlyWhenSomethingChanged) {
  Log log("debug");
  base::FakeClock clock;
  Record rec;
  Gate gate;
  gate.Open();
  auto p = NewWorkerPool(1, clock);
  ASSERT_FALSE(p->Do("tick"));
  clock.AwaitSleepers(2);  // the worker and the manager wait for their ticks
  clock.Advance(std::chrono::minutes(5));
  clock.AwaitSleepers(2);
  EXPECT_TRUE(log.Lines("Waiting for work in the InternalQ").empty());
  EXPECT_TRUE(log.Lines("Total jobs processed:").empty());

  ASSERT_FALSE(p->AddTask(std::make_shared<SlowTask>(1, rec, gate)));
  while (rec.finished < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (log.Lines("Moved task out of pending").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clock.AwaitSleepers(2);
  clock.Advance(std::chrono::seconds(60));
  while (log.Lines("Total jobs processed:").empty() || log.Lines("Waiting for work").empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_THAT(log.Lines("Total jobs processed:")[0], HasSubstr("tick#1: Total jobs processed: 1"));
  EXPECT_THAT(log.Lines("Waiting for work")[0], HasSubstr("inTaskCnt: 1, outTaskCnt: 1, pending in q 0 on pool tick"));
  clock.AwaitSleepers(2);
  clock.Advance(std::chrono::minutes(5));
  clock.AwaitSleepers(2);
  p->Stop();
  EXPECT_EQ(log.Lines("Total jobs processed:").size(), 1u) << "no change, no new keep-alive line";
  EXPECT_EQ(log.Lines("Waiting for work").size(), 1u);
}

TEST(WorkerPoolTest, PoolWithoutWorkersSaysSoAndStillStops) {
  Log log("error");
  auto p = NewWorkerPool(0);
  ASSERT_FALSE(p->Do("empty"));
  Record rec;
  Gate gate;
  ASSERT_FALSE(p->AddTask(std::make_shared<SlowTask>(1, rec, gate)));
  p->Stop();
  EXPECT_EQ(log.Lines("WorkerPool empty has 0 workers: its tasks will never run").size(), 1u);
  EXPECT_EQ(rec.started.size(), 0u);
}

// Starts a pool of 1000 workers in an address space where only a few thread stacks fit;
// returns 0 when Do refused it, ended what it had started and left the pool refusing tasks.
int StartPoolInASmallAddressSpace() {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64 << 20);
  const rlimit limit{room, room};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 10;
  WorkerPool p(1000);
  const base::Error err = p.Do("big");
  if (!err) return 11;
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  if (p.State() != (WorkerPool::kCreated | WorkerPool::kStopping | WorkerPool::kStopped)) return 12;
  Record rec;
  Gate gate;
  if (!p.AddTask(std::make_shared<SlowTask>(1, rec, gate))) return 13;
  p.Stop();  // returns at once: stopped already
  return 0;
}

// A pool larger than the machine can start: Do says so, ends the workers it started and
// refuses tasks; the process goes on. (A sanitizer's own reservations do not fit such a limit.)
TEST(WorkerPoolTest, APoolTheMachineCannotStartIsRefusedAndTheProcessGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot hold a sanitizer's reservations";
#endif
  Log log("error");
  EXPECT_EXIT(std::_Exit(StartPoolInASmallAddressSpace()), testing::ExitedWithCode(0),
              "WorkerPool big: cannot start worker [0-9]+ of 1000: Resource temporarily unavailable");
  EXPECT_EQ(log.Lines("cannot start worker").size(), 1u);
}

}  // namespace
}  // namespace pool

// The worker pools and dispatchers with stand-ins for the work itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/stages.h"
#include "clients/jex/agents/migrate/walkDir.h"

namespace agents {
namespace {

struct Entry {
  base::Chan<JobRequest> work{100};
  base::Chan<PXTFileRequest> pxt{10};
  base::Chan<RenameFileEFL> rename{10};
  base::Chan<TTLRequest> ttl{10};
  base::Chan<DirProcessRequest> dir{10};
  DispatchSources Sources() { return {&work, &pxt, &rename, &ttl, &dir}; }
};

// A migration whose file step is the test's.
class FileStep final : public MigrationStage {
 public:
  explicit FileStep(std::function<bool(FileRequest&)> step) : step_(std::move(step)) {}
  void RunJob(const JobRequest&) override {}
  bool MigrateFile(int, FileRequest& item) override { return step_(item); }

 private:
  std::function<bool(FileRequest&)> step_;
};

Stages WithFileStep(std::function<bool(FileRequest&)> step) {
  Stages stages;
  stages.migration = std::make_shared<FileStep>(std::move(step));
  return stages;
}

TEST(Pools, FileItemsReachWorkersAndSpecialPathsAreSkippedButCounted) {
  std::mutex mu;
  std::set<std::string> uploaded;
  const Stages stages = WithFileStep([&](FileRequest& w) {
    std::lock_guard lock(mu);
    uploaded.insert(w.Path);
    return true;
  });
  Entry entry;
  base::StopSignal quit;
  base::WaitGroup wg;
  {
    Dispatcher d({.njob = 1, .nfile = 3, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = 2},
                 entry.Sources(), stages, quit, wg);
    d.Start();
    auto run_wg = std::make_shared<base::WaitGroup>();
    auto dir_q = NewDirMsgQueue();
    const std::vector<std::string> paths = {"/v/a", "/v/._VELMARK/x", "/v/b/~QFJINFO.8-P", "/v/c"};
    for (const std::string& p : paths) {
      run_wg->Add(1);
      FileRequest f;
      f.Path = p;
      f.Wg = run_wg;
      f.CurDirChan = dir_q;
      f.AuxillaryInfo = {.ShadowVolume = "/shadow", .PolicyType = RecallTypeMigrate};
      d.FileQ().Send(std::move(f));
    }
    run_wg->Wait();  // every item counted down, the skipped ones too
    EXPECT_EQ(uploaded, (std::set<std::string>{"/v/a", "/v/c"}));
    std::string msg;
    int migrated = 0;
    while (dir_q->TryRecv(msg) == base::RecvStatus::kValue) migrated += msg == "migrated";
    EXPECT_EQ(migrated, 2);

    quit.Close();
    wg.Wait();
    d.CloseWorkerQueues();
  }
}

TEST(Pools, ShutdownEndsBusyRunsInBoundedTimeAndReportsThemStopped) {
  // A job whose walk queues more files than will ever be handled, and whose file work blocks
  // until shutdown: the run must still end once the agent stops.
  std::atomic<int> started{0};
  base::StopSignal quit;
  const auto walk = [&](const WalkInput& in) {
    for (int i = 0; i < 50; ++i) {
      in.wg->Add(1);
      in.FileQ->Send(FileRequest{.Path = "/v/f" + std::to_string(i), .Wg = in.wg, .RunStatus = in.status,
                                 .AuxillaryInfo = *in.extras});
    }
  };
  const Stages stages = WithFileStep([&](FileRequest&) {
    ++started;
    quit.Wait();
    return false;
  });
  Entry entry;
  base::WaitGroup wg;
  Dispatcher d({.njob = 2, .nfile = 2, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = 1},
               entry.Sources(), stages, quit, wg);
  d.Start();
  // The job runs through the job pool: its volume checks fail here (no mount table), which
  // reports at once, so drive a job worker directly with a job request instead.
  WalkInput in;
  in.env = &CurrentEnv();
  in.wg = std::make_shared<base::WaitGroup>();
  in.FileQ = &d.FileQ();
  in.status = std::make_shared<StatusData>();
  AdditionalInfo extras{.PolicyType = RecallTypeMigrate};
  in.extras = &extras;
  std::thread walker([&] { walk(in); });
  while (started.load() < 2) std::this_thread::yield();
  quit.Close();
  EXPECT_FALSE(in.wg->WaitOrStop(quit));  // the run stops waiting
  walker.join();
  wg.Wait();  // every worker ended, the two busy ones after their item
  d.CloseWorkerQueues();
  d.WaitDispatchers();
  EXPECT_EQ(started.load(), 2);
}

TEST(Pools, TheDirectoryPoolComesUpInTheBackgroundAndAShutdownWhileItStartsWaitsForIt) {
  Entry entry;
  {
    base::StopSignal quit;
    base::WaitGroup wg;
    Dispatcher d({.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = 500},
                 entry.Sources(), Stages{}, quit, wg);
    d.Start();
    for (int i = 0; i < 60'000 && d.DirWorkerQueue().Len() < 500; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(d.DirWorkerQueue().Len(), 500u);  // every worker idle on its queue
    quit.Close();
    wg.Wait();
    d.CloseWorkerQueues();
  }
  {
    // Stopped at once: the wait covers the workers not yet made, and none is left running.
    base::StopSignal quit;
    base::WaitGroup wg;
    Dispatcher d({.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 1, .nttl = 1, .ndir = 2000},
                 entry.Sources(), Stages{}, quit, wg);
    d.Start();
    EXPECT_GE(wg.Count(), 2000);
    quit.Close();
    wg.Wait();
    d.CloseWorkerQueues();
  }
}

TEST(Pools, StartReturnsBeforeAnyWorkerAndRunsItsFirstStepBeforeTheWorkers) {
  // The first step (the agent's recall pools) blocks here: Start has returned, no worker of
  // any pool exists yet, and a file item waits for one; once the step ends, the item is run.
  std::atomic<int> handled{0};
  const Stages stages = WithFileStep([&](FileRequest&) {
    ++handled;
    return true;
  });
  Entry entry;
  base::StopSignal quit;
  base::WaitGroup wg;
  {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_ran{false};
    std::atomic<std::size_t> idle_when_first_ran{99};
    Dispatcher d({.njob = 1, .nfile = 2, .npxtjob = 1, .npxtfile = 1, .nchunk = 3, .nttl = 1, .ndir = 4}, entry.Sources(),
                 stages, quit, wg);
    d.Start([&] {
      idle_when_first_ran = d.JobWorkerQueue().Len() + d.FileWorkerQueue().Len() + d.ChunkWorkerQueue().Len() +
                            d.DirWorkerQueue().Len();
      first_ran = true;
      released.wait();
    });
    EXPECT_EQ(wg.Count(), 1 + 2 + 1 + 1 + 3 + 1 + 4 + 1);  // every worker and the starter
    auto run_wg = std::make_shared<base::WaitGroup>();
    run_wg->Add(1);
    d.FileQ().Send(FileRequest{.Path = "/v/a", .Wg = run_wg, .CurDirChan = NewDirMsgQueue(),
                               .AuxillaryInfo = {.ShadowVolume = "/shadow", .PolicyType = RecallTypeMigrate}});
    for (int i = 0; i < 60'000 && !first_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first_ran.load());
    EXPECT_EQ(idle_when_first_ran.load(), 0u);
    EXPECT_EQ(handled.load(), 0);
    release.set_value();
    run_wg->Wait();
    EXPECT_EQ(handled.load(), 1);
    quit.Close();
    wg.Wait();  // the starter too
    d.CloseWorkerQueues();
  }
}

TEST(Pools, AnItemPlacedInAnInboxAsQuitClosesIsRunBeforeItsWorkerEndsAndALaterOneComesBack) {
  // A hand-off returns once the item is in the inbox, so quit can close before the worker has
  // taken it. The worker here is busy with a first item while its inbox receives a second one
  // and quit closes: it must run the second (its sender counts on it) before it ends, and a
  // hand-off after that must fail at once and leave the item with its sender.
  base::StopSignal quit;
  base::WaitGroup wg;
  IdleQueue idle(1);
  PoolStacks stacks(1, 8 * 1024 * 1024);
  auto inbox = std::make_shared<Inbox>(kInboxCapacity);
  wg.Add(1);
  base::Result<pthread_t> thread = Worker{1, inbox, &idle, &quit, &wg}.Start(stacks, 0);
  ASSERT_TRUE(thread);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  std::atomic<int> late{0};
  std::shared_ptr<Inbox> taken;
  ASSERT_EQ(idle.Recv(taken, quit), base::RecvStatus::kValue);
  WorkItem first{DirWalkRequest{[&] {
    busy = true;
    released.wait();
  }}};
  ASSERT_TRUE(taken->TrySend(first));
  while (!busy) std::this_thread::yield();
  WorkItem second{DirWalkRequest{[&] { ++late; }}};
  ASSERT_TRUE(inbox->TrySend(second));
  quit.Close();
  release.set_value();
  wg.Wait();
  EXPECT_EQ(late.load(), 1);

  WorkItem third{DirWalkRequest{[&] { ++late; }}};
  EXPECT_FALSE(inbox->TrySend(third));
  EXPECT_TRUE(static_cast<bool>(std::get<DirWalkRequest>(third).Walk));  // still the sender's
  pthread_join(*thread, nullptr);
  EXPECT_EQ(late.load(), 1);
}

TEST(Pools, HandOffsRacingTheShutdownAreEachRunOnceOrComeBackAndNothingHangs) {
  // Senders hand items to idle chunk workers as a migrating file does, without pause, while
  // quit closes at a different moment in each round: every item placed is run exactly once,
  // every refused one comes back whole, and senders, workers and dispatchers all end.
  Entry entry;
  for (int round = 0; round < 40; ++round) {
    base::StopSignal quit;
    base::WaitGroup wg;
    std::atomic<int> placed{0}, ran{0}, refused_empty{0};
    {
      Dispatcher d({.njob = 1, .nfile = 1, .npxtjob = 1, .npxtfile = 1, .nchunk = 8, .nttl = 1, .ndir = 1},
                   entry.Sources(), Stages{}, quit, wg);
      d.Start();
      {
        std::vector<std::jthread> senders;
        for (int s = 0; s < 4; ++s) {
          senders.emplace_back([&] {
            for (;;) {
              if (quit.IsClosed()) return;
              std::shared_ptr<Inbox> inbox;
              if (d.ChunkWorkerQueue().Recv(inbox, quit) != base::RecvStatus::kValue) return;
              WorkItem item{DirWalkRequest{[&] { ++ran; }}};
              if (inbox->TrySend(item)) {
                ++placed;
              } else if (!std::get<DirWalkRequest>(item).Walk) {
                ++refused_empty;
              }
            }
          });
        }
        while (placed.load() < 100 + round * 23) std::this_thread::yield();
        quit.Close();
      }
      wg.Wait();
      d.CloseWorkerQueues();
    }
    EXPECT_EQ(ran.load(), placed.load()) << "round " << round;
    EXPECT_EQ(refused_empty.load(), 0) << "round " << round;
  }
}

TEST(UploadSlots, ATakeWaitsForASlotGivenBackAndEndsEmptyOnceStopped) {
  UploadSlots slots;
  base::StopSignal stop;
  UploadSlot a = slots.Take(2, stop);
  UploadSlot b = slots.Take(2, stop);
  ASSERT_TRUE(a && b);
  auto third = std::async(std::launch::async, [&] { return slots.Take(2, stop); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  UploadSlot moved = std::move(a);  // a move gives nothing back
  EXPECT_FALSE(a);
  EXPECT_EQ(slots.Taken(), 2u);
  moved = UploadSlot();  // giving one back lets the waiting take through
  UploadSlot c = third.get();
  EXPECT_TRUE(c);
  EXPECT_EQ(slots.Taken(), 2u);

  auto fourth = std::async(std::launch::async, [&] { return slots.Take(2, stop); });
  stop.Close();
  EXPECT_FALSE(fourth.get());
  EXPECT_EQ(slots.Taken(), 2u);
  b = UploadSlot();
  c = UploadSlot();
  EXPECT_EQ(slots.Taken(), 0u);
}

}  // namespace
}  // namespace agents

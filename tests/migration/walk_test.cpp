// The tree walk of a run on wuqfs: spread over directory workers it queues every file once and
// sums the same estimate as on one thread, on one thread it keeps the plain depth-first name
// order, and a run stopped in the middle ends the walk with all of its helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/migrate/walkDir.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

// Directory workers of the test's own, counting the sub-trees handed to them.
class Helpers {
 public:
  explicit Helpers(int n) : idle_(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        auto inbox = std::make_shared<Inbox>(0);
        for (;;) {
          std::shared_ptr<Inbox> mine = inbox;
          idle_.TrySend(mine);
          WorkItem item;
          if (inbox->Recv(item, quit_) != base::RecvStatus::kValue) return;
          if (auto* walk = std::get_if<DirWalkRequest>(&item)) {
            ++walked_;
            walk->Walk();
          }
        }
      });
    }
  }
  ~Helpers() { quit_.Close(); }
  IdleQueue& Idle() { return idle_; }
  int Walked() const { return walked_; }

 private:
  IdleQueue idle_;
  base::StopSignal quit_;
  std::atomic<int> walked_{0};
  std::vector<std::jthread> threads_;
};

class TreeWalk : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    env_ = migtest::Env::Start();
    // Files at the top, in 6 folders and in 3 folders below each of them.
    auto add = [&](const std::string& rel) {
      env_->WriteRandom(rel, 10 + files_.size());
      files_.push_back(env_->P(rel));
      total_ += 10 + files_.size() - 1;
    };
    for (int f = 0; f < 2; ++f) add("top" + std::to_string(f));
    for (int a = 0; a < 6; ++a) {
      const std::string d = "d" + std::to_string(a) + "/";
      for (int f = 0; f < 2; ++f) add(d + "f" + std::to_string(f));
      for (int b = 0; b < 3; ++b)
        for (int f = 0; f < 4; ++f) add(d + "e" + std::to_string(b) + "/g" + std::to_string(f));
    }
    ASSERT_FALSE(policy_.UnmarshalJSON(R"({"components":null})"));
    if (GetParam() > 0) {
      helpers_ = std::make_unique<Helpers>(GetParam());
      agent_.dir_workers = &helpers_->Idle();
    }
  }
  void TearDown() override { helpers_.reset(); }

  WalkInput Input(recallType kind, FileQueue& q) {
    extras_.PolicyType = kind;
    return WalkInput{.vol = {.volume = migtest::kPrimary, .mount = env_->PrimaryRoot(), .secondary_mount = env_->SecondaryRoot()},
                     .run = {.TierId = 3, .RunId = 7}, .root = env_->PrimaryRoot(),
                     .otherRoot = env_->SecondaryRoot() + "/", .policy = &policy_, .dir = env_->PrimaryRoot(),
                     .excludes = {}, .FileQ = &q, .wg = wg_, .dirReq = nullptr, .status = status_, .extras = &extras_, .estimateTotal = &estimate_,
                     .env = &CurrentEnv()};
  }

  std::unique_ptr<migtest::Env> env_;
  AgentEnv agent_;
  ScopedAgentEnv scoped_{agent_};
  std::unique_ptr<Helpers> helpers_;
  policyrules::Policy policy_;
  AdditionalInfo extras_;
  std::shared_ptr<base::WaitGroup> wg_ = std::make_shared<base::WaitGroup>();
  std::shared_ptr<StatusData> status_ = std::make_shared<StatusData>();
  std::uint64_t estimate_ = 0;
  std::vector<std::string> files_;
  std::uint64_t total_ = 0;
};

TEST_P(TreeWalk, EveryFileIsQueuedOnceAndTheEstimateIsTheSum) {
  FileQueue q(1000);
  walkDir(Input(RecallTypeMigrate, q));
  std::vector<std::string> queued;
  FileRequest r;
  while (q.TryRecv(r) == base::RecvStatus::kValue) queued.push_back(r.Path);
  EXPECT_EQ(wg_->Count(), static_cast<std::int64_t>(files_.size()));
  EXPECT_TRUE(status_->Status.empty());
  // Names of letters and digits: the depth-first name order is the order of the paths.
  std::vector<std::string> want = files_;
  std::sort(want.begin(), want.end());
  if (GetParam() > 0) {
    EXPECT_GT(helpers_->Walked(), 0);
    std::sort(queued.begin(), queued.end());
  }
  EXPECT_EQ(queued, want);

  walkDir(Input(RecallTypeEstimateMigrate, q));
  EXPECT_EQ(estimate_, total_);
  EXPECT_EQ(q.Len(), 0u);
}

TEST_P(TreeWalk, AStoppedRunEndsTheWalkOfEveryHelper) {
  FileQueue q(1);
  std::atomic<int> taken{0};
  std::atomic<bool> walked{false};
  std::jthread consumer([&] {
    FileRequest r;
    while (!walked) {
      if (q.TryRecv(r) != base::RecvStatus::kValue) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (++taken == 5) running_jobs::MarkStopped(7);
    }
  });
  walkDir(Input(RecallTypeMigrate, q));
  walked = true;
  consumer.join();
  const std::int64_t queued = wg_->Count();
  // At most one file per walking thread gets past its check while the fifth is taken.
  EXPECT_LE(queued, 5 + 1 + 1 + GetParam());
  EXPECT_GE(queued, 5);
  ASSERT_FALSE(status_->Status.empty());
  EXPECT_EQ(status_->Status.front(), "failed");
  EXPECT_EQ(status_->StatusString.front(), "stopped");
}

INSTANTIATE_TEST_SUITE_P(Helpers, TreeWalk, ::testing::Values(0, 4),
                         [](const auto& info) { return info.param == 0 ? "OneThread" : "FourHelpers"; });

}  // namespace
}  // namespace agents

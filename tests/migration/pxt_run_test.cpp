// A shadow-volume (pxt) migration run on wuqfs and lmqsim: its file-event epoch and tier
// notice, the completion mark of each directory, and a later run that skips what is done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "clients/jex/agents/jobctl/dispatcher.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/recall/run.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/migrate/dircompletion.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/manage/file_event.h"
#include "tests/migration/manage_control.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSetProcessed = "/api/v1/metadata/setispxtprocessed";
constexpr const char* kGetProcessed = "/api/v1/metadata/getispxtprocessed";

// The walked volume VOL1 is the shadow volume of the pair; its pxt marker names VOL1_KIV as
// the volume that receives the stubs.
class PxtRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = migtest::Env::Start();
    std::ofstream(env_->PrimaryRoot() + "/._VELMARK/.vol.pxt") << migtest::kPrimary << " " << migtest::kSecondary
                                                               << "\n";
    fs::create_directories(env_->Fs().Root() + "/var/lib/samba");
    ASSERT_FALSE(CurrentEnv().share_locks.Open());
    pools_ = std::make_unique<migtest::RunPools>();
  }
  void TearDown() override { pools_.reset(); }

  json Run(std::uint64_t run_id, const std::string& epoch) {
    policyrules::Policy policy;
    EXPECT_FALSE(policy.UnmarshalJSON(R"({"components":null})"));
    AdditionalInfo extras;
    extras.PolicyType = RecallTypeMigrate;
    extras.ShadowVolume = env_->PrimaryRoot();
    extras.Primary = migtest::kPrimary;
    extras.Epoch = epoch;
    MigrateFilesForVolumePath(CurrentEnv(), {3, run_id, 1}, env_->PrimaryRoot(), policy, &pools_->Dispatcher().FileQ(), extras, CurrentEnv().stages.dir_completion.get());
    const json notices = env_->Sim().State()["notices"];
    for (const auto& n : notices)
      if (n["path"] == "policy/jobs/agent_update_job_status" && n["body"]["id"] == run_id) return n["body"];
    ADD_FAILURE() << notices.dump();
    return json();
  }

  std::vector<std::string> Epochs(const char* which) {
    auto list = manage::DoFileEvent("", manage::kListEpochs, migtest::kPrimary, "");
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    const std::string open = std::string("<") + which + ">", close = std::string("</") + which + ">";
    auto b = list->find(open), e = list->find(close);
    if (b == std::string::npos || e == std::string::npos) return out;
    std::string part = list->substr(b, e - b);
    for (std::size_t p = 0; (p = part.find("value=\"", p)) != std::string::npos;) {
      p += 7;
      out.push_back(part.substr(p, part.find('"', p) - p));
    }
    return out;
  }

  static void AwaitNoTrackers() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (CurrentEnv().stages.dir_completion->ActiveDirTrackers() != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
  }

  std::unique_ptr<migtest::Env> env_;
  std::unique_ptr<migtest::RunPools> pools_;
};

TEST_F(PxtRun, EveryDirectoryIsMarkedOnceAndALaterRunSkipsThem) {
  const std::vector<std::string> files = {"top.bin",       "a/one.bin",     "a/two.bin",
                                          "a/b/three.bin", "a/b/c/four.bin", "d/five.bin"};
  for (std::size_t i = 0; i < files.size(); ++i) env_->WriteRandom(files[i], 100 + 900 * i);

  json report = Run(51, "");
  EXPECT_EQ(report["status"], "completed") << report.dump();

  // The run opened an epoch on the shadow volume, told the server its number, and its
  // keep-alive thread is waiting out half the interval.
  EXPECT_THAT(Epochs("activeEpochs"), ::testing::ElementsAre("1"));
  auto tier = env_->Sim().Requests("/api/v1/policy/pxttiers/agent_update_pxt_tier");
  ASSERT_EQ(tier.size(), 1u);
  EXPECT_EQ(tier[0]["body"], R"({"id":"3","epoch":"1"})");

  // Stubs on the secondary; the shadow keeps its files until the pair is flipped.
  for (const auto& f : files) {
    EXPECT_TRUE(fs::exists(env_->P(f))) << f;
    EXPECT_TRUE(fs::exists(env_->S(f))) << f;
  }

  // A directory is marked at most once, only folders of this tree are marked, and the
  // journal holds exactly those marks. (Which ancestors get marked depends on whether their
  // last "migrated" arrives before the run's "closechannel", which takes one waiting message
  // from each queue on its way down.)
  AwaitNoTrackers();
  EXPECT_EQ(CurrentEnv().stages.dir_completion->ActiveDirTrackers(), 0u);
  auto marks = [&] {
    std::multiset<std::string> out;
    for (const auto& r : env_->Sim().Requests(kSetProcessed))
      out.insert(json::parse(r["body"].get<std::string>())["fileid"].get<std::string>());
    return out;
  };
  const std::multiset<std::string> marked = marks();
  std::set<std::string> folders;
  for (const char* d : {"", "/a", "/a/b", "/a/b/c", "/d"}) {
    auto id = GetFileIdFromCbvsig(env_->PrimaryRoot() + d);
    ASSERT_TRUE(id) << d;
    folders.insert(*id);
    EXPECT_LE(marked.count(*id), 1u) << d;
  }
  for (const auto& id : marked) EXPECT_TRUE(folders.count(id)) << id;
  const json journal = env_->Sim().State()["journal"];
  for (const auto& e : journal) {
    if (folders.count(e["fileid"])) {
      EXPECT_EQ(e["isPXTProcessed"].get<bool>(), marked.count(e["fileid"]) == 1) << e.dump();
    }
  }

  // A later run with the pair's epoch starts no epoch and tells the server nothing new about
  // it; it asks the journal before each directory and marks none a second time.
  env_->Sim().ClearRequests();
  report = Run(52, "1");
  EXPECT_EQ(report["status"], "completed") << report.dump();
  EXPECT_THAT(Epochs("activeEpochs"), ::testing::ElementsAre("1"));
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/policy/pxttiers/agent_update_pxt_tier").empty());
  EXPECT_FALSE(env_->Sim().Requests(kGetProcessed).empty());
  for (const auto& id : marks()) EXPECT_EQ(marked.count(id), 0u) << id;
  AwaitNoTrackers();
  EXPECT_EQ(CurrentEnv().stages.dir_completion->ActiveDirTrackers(), 0u);
}

TEST_F(PxtRun, AnEpochThatCannotStartFailsTheRun) {
  env_->Write("f.bin", "data");
  migtest::ManageControl(env_->Fs(), "fail startEventEpoch 1");
  json report = Run(53, "");
  EXPECT_EQ(report["status"], "failed") << report.dump();
  EXPECT_TRUE(fs::exists(env_->P("f.bin")));
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/policy/pxttiers/agent_update_pxt_tier").empty());
  EXPECT_TRUE(env_->Sim().Requests(kGetProcessed).empty());
}

}  // namespace
}  // namespace agents

// A recall run's work item: the checks before the recall, the locks around it, and how the
// outcome is folded into the run's status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/system_path.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/run.h"
#include "tests/recall/recall_env.h"

namespace {

using recalltest::Env;

// Each test gets a fresh Env, opens the share-lock store and starts the recall dispatcher on the
// current env's pools; TearDown stops the dispatcher on those same pools.
class RecallItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Start();
    // The samba directory is made before the share locks are opened; Open reports success by
    // returning a false value, as the ASSERT_FALSE shows.
    std::filesystem::create_directories(base::SystemPath("/var/lib/samba"));
    ASSERT_FALSE(agents::CurrentEnv().share_locks.Open());
    agents::InitRecallDispatcher(agents::CurrentEnv().recall_pools);
  }
  void TearDown() override { agents::StopRecallDispatcher(agents::CurrentEnv().recall_pools); }

  // Each request gets its own empty StatusData, so a test reads one call's outcome from that item
  // alone; it walks the secondary into the primary and defaults to a plain recall policy.
  agents::FileRequest Item(const std::string& stub) {
    agents::FileRequest item;
    item.Path = stub;
    item.Run.RunId = 5;
    item.RunStatus = std::make_shared<agents::StatusData>();
    item.SourceRoot = env_->SecondaryRoot();  // a recall walks the secondary
    item.DestRoot = env_->PrimaryRoot();
    item.AuxillaryInfo.PolicyType = agents::RecallTypeRecall;
    return item;
  }
  std::unique_ptr<Env> env_;
};

// A recall writes the stub's original bytes at the same relative path under the primary, leaves
// the run status empty on success and gives back its files_in_use claim.
TEST_F(RecallItemTest, RecallsTheStubIntoThePrimaryAndMarksNothing) {
  const std::string data = recalltest::RandomBytes(5000, 1);
  // The parent directories under the primary exist before the recall writes c.bin there.
  std::filesystem::create_directories(env_->P("a/b"));
  auto stub = env_->MakeStub("a/b/c.bin", data, {});
  auto item = Item(stub.path);
  agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
  EXPECT_EQ(recalltest::Slurp(env_->P("a/b/c.bin")), data);
  EXPECT_TRUE(item.RunStatus->Status.empty());
  // Use can take the path again only because the worker freed its own claim before returning.
  EXPECT_TRUE(agents::CurrentEnv().files_in_use.Use(stub.path)) << "the claim was released";
}

// A stub that a killed run left unfinished under its temporary name ".<file id>.kivstub" is
// removed when a recall meets it, never recalled; a user's stub of such a name (its .cbvsig
// names the id the server gave it) is recalled as any other, and a temporary stub that a
// migration (claimed) or kivutil is building is left alone.
TEST_F(RecallItemTest, LeftoverTemporaryStubsAreRemovedNotRecalled) {
  namespace fs = std::filesystem;
  const std::string data = recalltest::RandomBytes(3000, 2);
  fs::create_directories(env_->P("t"));
  // Builds the temporary-stub name ".<id>.kivstub" inside t, relative to either root.
  auto named = [&](const std::string& id) { return "t/." + id + ".kivstub"; };
  struct Case {
    const char* name;
    std::function<std::string()> arrange;  // gives the name below the secondary
    // removed means the stub is gone and nothing reaches the primary; recalled means the data
    // appears at the same relative path under the primary; claimed cases hold the stub in
    // files_in_use during the call.
    bool removed, recalled, claimed = false;
  } cases[] = {
      {"signed with the id of its name",
       [&] {
         // A real stub renamed to the temporary name of its own file id, so its signature and its
         // name agree.
         auto stub = env_->MakeStub("t/a.bin", data, {});
         fs::rename(stub.path, env_->S(named(stub.file_id)));
         return named(stub.file_id);
       },
       true, false},
      {"killed before its signature",
       [&] {
         // An empty file under the temporary name: it has no signature at all.
         std::ofstream(env_->S(named("0e5e2f4c-7d1a-4c55-9a53-2b6f0d0b1c11"))) << "";
         return named("0e5e2f4c-7d1a-4c55-9a53-2b6f0d0b1c11");
       },
       true, false},
      {"a user's stub of such a name",
       [&] {
         // Made directly under the temporary name, this stub is signed with a new id that differs
         // from the one in its name, so it is recalled.
         env_->MakeStub(named("4d7b64b2-93e9-4f0a-8f0f-6a3bb0b2de71"), data, {});
         return named("4d7b64b2-93e9-4f0a-8f0f-6a3bb0b2de71");
       },
       false, true},
      {"being built",
       [&] {
         std::ofstream(env_->S(named("77aa7b6e-38a6-4d8e-b0f1-0f3e1c5b9a20"))) << "";
         return named("77aa7b6e-38a6-4d8e-b0f1-0f3e1c5b9a20");
       },
       false, false, true},
      {"a replacement kivutil is building",
       [&] {
         auto stub = env_->MakeStub("t/b.bin", data, {});
         fs::rename(stub.path, env_->S("t/.kivutil-stub-4242-0"));
         return std::string("t/.kivutil-stub-4242-0");
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = c.arrange();
    const std::string stub = env_->S(rel);
    // The claim stands in for a migration building the stub, and it is freed only after the call.
    if (c.claimed) {
      ASSERT_TRUE(agents::CurrentEnv().files_in_use.Use(stub));
    }
    auto item = Item(stub);
    // Every case here runs under the RecallAll policy, not the fixture's plain recall.
    item.AuxillaryInfo.PolicyType = agents::RecallTypeRecallAll;
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    if (c.claimed) agents::CurrentEnv().files_in_use.Free(stub);
    // The stub stays on the secondary only when it is neither removed nor recalled; a recalled
    // stub is gone from there too, e.g. recalled=true expects false.
    EXPECT_EQ(fs::exists(stub), !c.removed && !c.recalled);
    EXPECT_EQ(fs::exists(env_->P(rel)), c.recalled);
    if (c.recalled) {
      EXPECT_EQ(recalltest::Slurp(env_->P(rel)), data);
    }
    // Neither removing a leftover nor skipping one changes the run status.
    EXPECT_TRUE(item.RunStatus->Status.empty());
  }
}

// Each block makes one failure and checks the status word and message it leaves: too little free
// space gives failed, a failing download gives paused, and an existing destination .download file
// gives completed with errors with an empty message.
TEST_F(RecallItemTest, OutcomesAreFoldedIntoTheRunStatus) {
  const std::string data = recalltest::RandomBytes(5000, 2);
  {
    auto stub = env_->MakeStub("full.bin", data, {});
    // The primary's reported free space is set below what the 5000-byte file needs, and it is
    // turned back off after the check.
    env_->Control(std::string("freespace ") + recalltest::kPrimary + " 100");
    auto item = Item(stub.path);
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    EXPECT_EQ(item.RunStatus->Status, std::vector<std::string>{"failed"});
    EXPECT_EQ(item.RunStatus->StatusString, std::vector<std::string>{"insufficient memory in primary volume"});
    env_->Control(std::string("freespace ") + recalltest::kPrimary + " off");
  }
  {
    auto stub = env_->MakeStub("down.bin", data, {});
    // Ten 500 replies outlast the download's retries, so the server counts as not answering.
    env_->Sim().Script("/api/v1/objects/download_chunk", nlohmann::json::array({{{"status", 500}, {"count", 10}}}));
    auto item = Item(stub.path);
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    EXPECT_EQ(item.RunStatus->Status, std::vector<std::string>{"paused"});
    EXPECT_EQ(item.RunStatus->StatusString, std::vector<std::string>{"kiv server failed to respond"});
    env_->Sim().Script("/api/v1/objects/download_chunk", nlohmann::json::array());
  }
  {
    auto stub = env_->MakeStub("foreign.bin", data, {});
    { std::ofstream(env_->P("foreign.bin.download")) << "mine"; }
    auto item = Item(stub.path);
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    EXPECT_EQ(item.RunStatus->Status, std::vector<std::string>{"completed with errors"});
    EXPECT_EQ(item.RunStatus->StatusString, std::vector<std::string>{""});
  }
}

// Three requests must each be skipped: a stub claimed by another worker, a run already paused, and
// a path outside the walked root; the checks at the end cover all three.
TEST_F(RecallItemTest, SkipsStubsItMayNotTouch) {
  const std::string data = recalltest::RandomBytes(100, 3);
  auto stub = env_->MakeStub("busy.bin", data, {});
  {
    ASSERT_TRUE(agents::CurrentEnv().files_in_use.Use(stub.path));  // another worker has it
    auto item = Item(stub.path);
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
    agents::CurrentEnv().files_in_use.Free(stub.path);
    EXPECT_TRUE(item.RunStatus->Status.empty());
  }
  {
    auto item = Item(stub.path);
    // The run is paused before processing, so the worker must see this and not recall.
    agents::MarkStatusAsPaused(*item.RunStatus, "paused earlier");
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
  }
  {
    auto item = Item(env_->PrimaryRoot() + "/elsewhere.bin");  // not below the walked root
    agents::ProcessRecallWorkRequest(agents::CurrentEnv(), 1, item);
  }
  // No block wrote the primary, kept the stub from the secondary or sent a download.
  EXPECT_FALSE(std::filesystem::exists(env_->P("busy.bin")));
  EXPECT_TRUE(std::filesystem::exists(stub.path));
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/download_chunk").empty());
}

}  // namespace

// The checks that end a run before its walk, on wuqfs volumes: the volume's state as the
// management files report it, the secondary's mount path and file-system type, the shadow
// volume's file-event epoch and an empty volume name. Each reports "failed" at once to lmqsim,
// touching no file. Also: includes that lie inside each other are walked once.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/run.h"
#include "clients/jex/agents/recall/run.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "tests/jobctl/volume_env.h"

namespace agents {
namespace {

namespace fs = std::filesystem;
constexpr const char* kStatusPath = "/api/v1/policy/jobs/agent_update_job_status";

std::string FailedBody(std::uint64_t run, const char* details) {
  return base::Sprintf(
      R"({"tierId":7,"id":%d,"instance":3,"status":"failed","ErrorDetails":"%s","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})",
      run, details);
}

class RunChecks : public jobctltest::VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    if (HasFatalFailure()) return;
    Write(Primary() + "/d/f.bin", "data");
  }

  enum Side { kMigrate, kRecall };
  // Runs one job of `side` from `root`; the reports it sent.
  std::vector<std::string> Run(Side side, std::uint64_t run, const std::string& root, AdditionalInfo extras = {}) {
    sim_->ClearRequests();
    running_jobs::Put(run, {run, 3, "running", "VOL1"});
    policyrules::Policy everything;
    FileQueue q(10);
    if (side == kMigrate) {
      if (extras.PolicyType == RecallTypeNone) extras.PolicyType = RecallTypeMigrate;
      MigrateFilesForVolumePath(CurrentEnv(), {7, run, 3}, root, everything, &q, extras, nullptr);
    } else {
      if (extras.PolicyType == RecallTypeNone) extras.PolicyType = RecallTypeRecall;
      RecallFilesForVolumePath(CurrentEnv(), {7, run, 3}, root, everything, &q, extras);
    }
    FileRequest none;
    EXPECT_EQ(q.TryRecv(none), base::RecvStatus::kEmpty) << "a file was queued";
    EXPECT_EQ(running_jobs::Get(run), jobinfo{}) << "the run is still recorded";
    // Nothing but the report reached the server, and the file is where it was.
    EXPECT_EQ(sim_->Requests().size(), sim_->Requests(kStatusPath).size());
    EXPECT_TRUE(fs::exists(Primary() + "/d/f.bin"));
    return StatusBodies();
  }
};

TEST_F(RunChecks, AVolumeThatIsNotMountedFailsBothSides) {
  for (const char* state : {"deactivated", "dismounted"}) {
    SCOPED_TRACE(state);
    Manage(std::string("state VOL1 ") + state);
    EXPECT_EQ(Run(kMigrate, 21, Primary()), std::vector{FailedBody(21, "volume offline")});
    EXPECT_EQ(Run(kRecall, 22, Primary()), std::vector{FailedBody(22, "volume offline")});
  }
}

TEST_F(RunChecks, ASecondaryWithoutMountPathFailsAsOffline) {
  CaptureLog();
  PairWith("VOL9");  // named by the marker, mounted nowhere
  EXPECT_EQ(Run(kMigrate, 31, Primary()), std::vector{FailedBody(31, "volume offline")});
  PairWith("VOL9");
  EXPECT_EQ(Run(kRecall, 32, Primary()), std::vector{FailedBody(32, "volume offline")});
  const std::string log = Log();
  EXPECT_NE(log.find("Could not get volume path for job. Aborting job. JobId 7, instance 3, runId 31, volume mount path " +
                     Primary()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error is "), std::string::npos);
}

TEST_F(RunChecks, ASecondaryOfAnotherFileSystemIsNotAValidVolume) {
  CaptureLog();
  const std::string plain = fs_->Root() + "/plain";
  fs::create_directories(plain);
  AddMountLine("VOLX " + plain + " wuqvol rw 0 0");
  AddMountLine("VOLY " + fs_->Root() + "/missing wuqvol rw 0 0");
  struct Case {
    const char* secondary;
    Side side;
    std::uint64_t run;
  };
  for (const Case& c : {Case{"VOLX", kMigrate, 41}, Case{"VOLX", kRecall, 42}, Case{"VOLY", kMigrate, 43},
                        Case{"VOLY", kRecall, 44}}) {
    SCOPED_TRACE(c.run);
    PairWith(c.secondary);
    EXPECT_EQ(Run(c.side, c.run, Primary()), std::vector{FailedBody(c.run, "not a valid wuq volume")});
  }
  EXPECT_NE(Log().find("The secondary volume is not mounted or not an WUQ volume, can not migrate data, aborting job. "
                       "JobId 7, instance 3, runId 41, volume mount path " +
                       Primary()),
            std::string::npos);
}

TEST_F(RunChecks, AShadowRunWhoseEpochCannotStartFailsWithFailed) {
  CaptureLog();
  PairWith("VOL1_KIV", /*pxt=*/true);
  Manage("fail startEventEpoch 1");
  const AdditionalInfo shadow{.ShadowVolume = Primary(), .Primary = "VOL1"};
  EXPECT_EQ(Run(kMigrate, 51, Primary(), shadow), std::vector{FailedBody(51, "failed")});
  EXPECT_NE(Log().find("Could not start file event for the pxt volume. Aborting job with error "), std::string::npos);
}

TEST_F(RunChecks, AnEmptyVolumeNameFailsBothSides) {
  CaptureLog();
  // A mount line that begins with a blank has an empty device field.
  const std::string sub = Primary() + "/d";
  AddMountLine(" " + sub + " wuqvol rw 0 0");
  EXPECT_EQ(Run(kRecall, 61, sub), std::vector{FailedBody(61, "volume offline")});
  EXPECT_EQ(Run(kMigrate, 62, sub), std::vector{FailedBody(62, "volume offline")});
  const std::string log = Log();
  EXPECT_NE(log.find("RecallFilesForVolumePath: Failed to find volume name from job, aborting job. jobId 7, instance 3, "
                     "runId 61, volume mount path " + sub),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MigrateFileForVolumePath: Volume name is empty in job, aborting job. jobId 7, instance 3, "
                     "runId 62, volume mount path " + sub),
            std::string::npos);
}

TEST_F(RunChecks, ThePassingChecksLetARunComplete) {
  // The contrast to the cases above: the same volumes, all checks passing, an estimate.
  policyrules::Policy everything;
  FileQueue q(10);
  MigrateFilesForVolumePath(CurrentEnv(), {7, 70, 3}, Primary(), everything, &q, {.PolicyType = RecallTypeEstimateMigrate}, nullptr);
  const auto bodies = StatusBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["status"], "completed") << bodies[0];
}

// A run names its volumes from one reading of the mount table: on a table that did not change
// since it was last read a run reads it no more, after a change once.
TEST_F(RunChecks, ARunReadsTheMountTableAtMostOnce) {
  struct Case {
    const char* name;
    Side side;
    recallType kind;
  };
  const Case cases[] = {{"migration estimate", kMigrate, RecallTypeEstimateMigrate},
                        {"recall", kRecall, RecallTypeRecall},
                        {"recall estimate", kRecall, RecallTypeEstimateRecall}};
  vfs::MountTables& tables = CurrentEnv().mount_tables;
  std::uint64_t run = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tables.Current();
    std::uint64_t before = tables.Reads();
    std::vector<std::string> bodies = Run(c.side, ++run, Primary(), {.PolicyType = c.kind});
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(bodies[0])["status"], "completed") << bodies[0];
    EXPECT_EQ(tables.Reads(), before);

    AddMountLine("VOLZ" + std::to_string(run) + " " + fs_->Root() + "/nowhere wuqvol rw 0 0");
    before = tables.Reads();
    bodies = Run(c.side, ++run, Primary(), {.PolicyType = c.kind});
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(bodies[0])["status"], "completed") << bodies[0];
    EXPECT_EQ(tables.Reads(), before + 1);
  }
}

// Includes "/a", "/a/b" and "a/b/" (the same folder): the outer one is walked, once.
TEST_F(RunChecks, AnIncludeInsideAnotherIsWalkedOnce) {
  Write(Primary() + "/a/x.bin", std::string(10, 'x'));
  Write(Primary() + "/a/b/y.bin", std::string(100, 'y'));
  Write(Primary() + "/c/z.bin", std::string(1000, 'z'));
  auto include = [](const char* folder) {
    return base::Sprintf(R"({"type":"operand","args":{"rule":"directoryPath","condition":"includes","criteria":"%s"}})",
                         folder);
  };
  policyrules::Policy policy;
  ASSERT_FALSE(policy.UnmarshalJSON(R"({"components":[)" + include("/a") + "," + include("/a/b") + "," +
                                    include("/a/b/") + R"(,{"type":"operator","args":{"operator":"and"}})" +
                                    R"(,{"type":"operator","args":{"operator":"and"}}]})"));
  ASSERT_TRUE(policy.PreCheckForFolderCriteria().folderOnly);
  FileQueue q(10);
  MigrateFilesForVolumePath(CurrentEnv(), {7, 71, 3}, Primary(), policy, &q, {.PolicyType = RecallTypeEstimateMigrate}, nullptr);
  const auto bodies = StatusBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            R"({"tierId":7,"id":71,"instance":3,"status":"completed","ErrorDetails":"","deletestatus":0,"estimatedspace":100,"estimateForRecall":2})");
}

}  // namespace
}  // namespace agents

// The folds of a finished run into its final report, as tables of cases.
#include <gtest/gtest.h>

#include "clients/jex/agents/jobctl/jobrun.h"

namespace agents {
namespace {

struct FoldCase {
  const char* name;
  std::vector<std::string> status, texts;
  bool offline, stopped;
  recallType kind;
  bool all_recalled;
  std::optional<RunReport> want;
};

FoldInput Input(const FoldCase& c) {
  FoldInput in;
  in.Status = c.status;
  in.StatusString = c.texts;
  in.kind = c.kind;
  in.estimateTotal = 4242;
  in.volume = "VOL1";
  in.root = "/mnt/VOL1";
  return in;
}

FoldProbes Probes(const FoldCase& c) {
  return {[o = c.offline] { return o; }, [s = c.stopped] { return s; }, [a = c.all_recalled] { return a; }};
}

TEST(MigrationFold, FirstDecisiveEntryAndRunStateDecideTheReport) {
  const auto M = RecallTypeMigrate;
  const std::vector<FoldCase> cases = {
      {"empty list completes", {}, {}, false, false, M, false, RunReport{"completed", "", 0}},
      {"estimate completes with its total", {}, {}, false, false, RecallTypeEstimateMigrate, false,
       RunReport{"completed", "", 0, true, 4242, false}},
      {"completed with errors keeps its text", {"completed with errors", "failed"}, {"chunk lost", "x"}, true, true, M,
       false, RunReport{"completed with errors", "chunk lost", 0}},
      {"failed + offline", {"failed"}, {"whatever"}, true, true, M, false, RunReport{"failed", "volume offline", 0}},
      {"failed + stopped", {"failed"}, {"stopped"}, false, true, M, false, RunReport{"stopped", "stopped", 0}},
      {"paused", {"paused"}, {"x"}, false, false, M, false, RunReport{"paused", "kiv server failed to respond", 0}},
      {"failed keeps its text", {"failed", "paused"}, {"failed", "p"}, false, false, M, false, RunReport{"failed", "failed", 0}},
      {"stop without an entry does not count", {}, {}, true, true, M, false, RunReport{"completed", "", 0}},
      {"estimate failed reports plainly", {"failed"}, {"t"}, false, false, RecallTypeEstimateMigrate, false,
       RunReport{"failed", "t", 0}},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(FoldRun(Input(c), Probes(c)), c.want) << c.name;
  }
}

TEST(RecallFold, FailuresReportStoppedAndRecallAllCountsLeftovers) {
  const auto R = RecallTypeRecall;
  const std::vector<FoldCase> cases = {
      {"offline without entries fails", {}, {}, true, false, R, false, RunReport{"failed", "volume offline", 0}},
      {"stopped", {"failed"}, {"stopped"}, false, true, R, false, RunReport{"stopped", "stopped", 0}},
      {"failed is reported as stopped", {"failed"}, {"no space"}, false, false, R, false, RunReport{"stopped", "no space", 0}},
      {"paused is reported as stopped", {"paused"}, {"x"}, false, false, R, false,
       RunReport{"stopped", "kiv server failed to respond", 0}},
      {"recall completes", {}, {}, false, false, R, false, RunReport{"completed", "", 0}},
      {"recall with errors", {"completed with errors"}, {"bad chunk"}, false, false, R, false,
       RunReport{"completed with errors", "bad chunk", 0}},
      {"recall-all, nothing left", {}, {}, false, false, RecallTypeRecallAll, true, RunReport{"completed", "", 1}},
      {"recall-all, stubs left", {"completed with errors"}, {"x"}, false, false, RecallTypeRecallAll, false,
       RunReport{"completed", "", 2}},
      {"recall estimate", {}, {}, false, false, RecallTypeEstimateRecall, false, RunReport{"completed", "", 0, true, 4242, true}},
      {"collection request never reports", {}, {}, false, false, RecallTypeNone, false, std::nullopt},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(FoldRun(Input(c), Probes(c)), c.want) << c.name;
  }
}

TEST(JobRunJson, KeysInTheirOrderAndTextsEscapedAsTheServerExpects) {
  EXPECT_EQ(JobRunJson({7, 18446744073709551615ull, 3}, "failed", "volume offline", 0, 0, 0),
            R"({"tierId":7,"id":18446744073709551615,"instance":3,"status":"failed","ErrorDetails":"volume offline","deletestatus":0,"estimatedspace":0,"estimateForRecall":0})");
  EXPECT_EQ(JobRunJson({1, 2, 0}, "completed", "<a \"b\">", 2, 99, 1),
            R"({"tierId":1,"id":2,"instance":0,"status":"completed","ErrorDetails":"\u003ca \"b\"\u003e","deletestatus":2,"estimatedspace":99,"estimateForRecall":1})");
}

}  // namespace
}  // namespace agents

// The folds of a finished run into its final report, as tables of cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "clients/jex/agents/jobctl/jobrun.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// One row of a fold table: the run's status entries with their texts, the answers the three probes
// give, the run kind, and the report the fold should produce, where std::nullopt means no report
// at all.
struct FoldCase {
  const char* name;
  // status and texts are parallel lists, with texts[i] belonging to status[i]. The first decisive
  // entry's text is the one reported: {"completed with errors","failed"} with {"chunk lost","x"}
  // yields "chunk lost".
  std::vector<std::string> status, texts;
  // These are probe answers, not entries. For migration they count only once a "failed" entry is
  // found ("stop without an entry does not count"). On the recall side, offline alone fails the
  // run.
  bool offline, stopped;
  recallType kind;
  // In these tables this flag changes the report only for RecallTypeRecallAll: true expects a
  // final 1 ("nothing left") and false expects 2 ("stubs left").
  bool all_recalled;
  std::optional<RunReport> want;
};

// The estimate total, volume and root are the same for every case. So estimate rows expect 4242 in
// their report, and the log rows expect VOL1 and /mnt/VOL1 in their tail.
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

// Each lambda captures its flag by value, so the probes do not refer back to the case. The braces
// list offline, stopped and all-recalled in the order FoldProbes takes them.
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
  // The case name is streamed into each failure so a wrong row identifies itself; every row is
  // checked even after one fails.
  for (const FoldCase& c : cases) {
    EXPECT_EQ(FoldRun(Input(c), Probes(c)), c.want) << c.name;
  }
}

// Unlike migration, a recall turns both "failed" and "paused" entries into "stopped", keeping the
// entry's text for failed and a fixed text for paused.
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

// The lines a fold writes, in their order and at their level: the same for the migration and
// the recall side, but for the name of the side.
TEST(RunFold, LogsEachDecisionUnderItsSide) {
  // Only the inputs of the nested fold case matter here; its name and expected report are left
  // empty and never checked.
  struct LogCase {
    const char* name;
    FoldCase fold;
    // An empty list means the fold must log nothing, as in "migration with errors decides alone".
    std::vector<std::string> lines;  // level word, then the message
  };
  const auto M = RecallTypeMigrate, R = RecallTypeRecall;
  // The key values come from the run set on each input below: TierId 5 prints as jobId, with RunId
  // 6 and Instance 7.
  const std::string tail = " volume VOL1, jobId 5, instance 7, runId 6, volume mount path /mnt/VOL1";
  const std::vector<LogCase> cases = {
      {"migration completes", {"", {}, {}, false, false, M, false, {}},
       {"info MigrateFileForVolumePath: successfully completed run -" + tail}},
      {"migration with errors decides alone", {"", {"completed with errors"}, {"x"}, true, true, M, false, {}}, {}},
      {"migration offline and stopped",
       {"", {"failed"}, {"x"}, true, true, M, false, {}},
       {"error MigrateFileForVolumePath: Job failed as volume is offline;" + tail,
        "info MigrateFileForVolumePath: Job was asked to stop :" + tail,
        "info MigrateFileForVolumePath: Detected volume offline during run -" + tail}},
      {"migration stopped", {"", {"failed"}, {"x"}, false, true, M, false, {}},
       {"info MigrateFileForVolumePath: Job was asked to stop :" + tail,
        "info MigrateFileForVolumePath: Run stopped -" + tail}},
      {"migration paused", {"", {"paused"}, {"x"}, false, false, M, false, {}},
       {"error MigrateFileForVolumePath: Run paused -" + tail}},
      {"migration failed", {"", {"failed"}, {"x"}, false, false, M, false, {}},
       {"error MigrateFileForVolumePath: Run failed -" + tail}},
      {"recall failed", {"", {"failed"}, {"x"}, false, false, R, false, {}},
       {"error RecallFilesForVolumePath: Run failed -" + tail}},
      {"recall offline", {"", {}, {}, true, false, R, false, {}},
       {"error RecallFilesForVolumePath: Job failed as volume is offline;" + tail,
        "info RecallFilesForVolumePath: Detected volume offline during run -" + tail}},
      {"recall completes", {"", {}, {}, false, false, R, false, {}},
       {"info RecallFilesForVolumePath: successfully completed run -" + tail,
        "info RecallFileForVolumePath: successfully completed run -" + tail}},
      {"recall estimate completes", {"", {}, {}, false, false, RecallTypeEstimateRecall, false, {}},
       {"info RecallFilesForVolumePath: successfully completed run -" + tail,
        "info EstimateRecallFileForVolumePath: successfully completed run -" + tail}},
      {"collection request", {"", {}, {}, false, false, RecallTypeNone, false, {}},
       {"info RecallFilesForVolumePath: successfully completed run -" + tail}},
  };
  // One file serves every case; it is truncated on each open, so each case reads only its own
  // lines.
  const std::string path = testing::TempDir() + "/fold_log.txt";
  for (const LogCase& c : cases) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The info level is needed because most expected lines are info; error lines are captured too.
    qlog::QlogInit({.File = fd, .Level = "info", .Component = ""});
    FoldInput in = Input(c.fold);
    in.run = {.TierId = 5, .RunId = 6, .Instance = 7};
    (void)FoldRun(in, Probes(c.fold));
    // Logging is moved off the file before it is read back, so nothing more is written to it while
    // the case's lines are collected.
    qlog::QlogInit({.File = -1, .Level = "error", .Component = ""});
    std::ifstream log(path);
    std::vector<std::string> got;
    for (std::string line; std::getline(log, line);) {
      const std::size_t level = line.find("level=");
      const std::size_t msg = line.find("msg=\"");
      ASSERT_NE(level, std::string::npos) << line;
      ASSERT_NE(msg, std::string::npos) << line;
      // The level word runs from just past "level=" (6 characters) to the next space, so
      // "level=info msg=..." gives "info".
      const std::string word = line.substr(level + 6, line.find(' ', level) - level - 6);
      std::string text = line.substr(msg + 5);
      // The message is cut at the last quote, so quotes inside the message survive.
      text = text.substr(0, text.rfind('"'));
      got.push_back(word + " " + text);
    }
    // Whole lists are compared, so a missing, extra or reordered line fails the case.
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace agents

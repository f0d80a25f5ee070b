// agents/jobctl/jobrun.h: one job run, from its volume checks to its final status report.
//
// A job worker runs the whole run on its thread: it checks the volumes (each failed check
// reports the run "failed" at once), walks the tree (road.h), waits until every queued file
// has been handled, folds the run's status list into one outcome and reports it once to the
// lmq server. When the agent shuts down, the run stops waiting for files that will not be
// handled any more and ends as stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/policyrules/policyrules.h"

namespace agents {

// Migrations and migration estimates (root: the primary's mount path, or the shadow volume's).
void MigrateFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                               FileQueue* FileQ, AdditionalInfo extras);
// Recalls, recall-all runs, recall estimates and bare collection requests (root: the
// primary's mount path).
void RecallFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras);

// The start directories of a folder-only run, in policy order: each include cleaned as a
// rooted path (so it cannot lead outside the volume) and joined to `root`. An include that is
// another one, or lies inside another one, is left out: that one's walk covers it, and no file
// is counted or queued twice.
std::vector<std::string> WalkStarts(const std::string& root, const std::vector<std::string>& includes);

// Whether no file that counts is left below the secondary root (special names aside).
bool AreAllFilesRecalled(const std::string& secondaryRoot);

// Forgets the run locally (RunningJobs, and the last policy of its volume) and sends the job
// status report. Delivery problems are logged, not returned.
void CompleteJob(const RunKey& run, const std::string& status, const std::string& errorDetails, int deleteStatus);
void CompleteJobEstimate(const RunKey& run, const std::string& status, const std::string& errorDetails,
                         int deleteStatus, std::uint64_t estimatedSpace, bool forRecall);

// ---- The folds (exposed for tests) ----

// The final report of a run.
struct RunReport {
  std::string status;
  std::string details;
  int deleteStatus = 0;
  bool estimate = false;  // through CompleteJobEstimate
  std::uint64_t estimatedSpace = 0;
  bool forRecall = false;
  bool operator==(const RunReport&) const = default;
};

// What the fold of a finished run looks at.
struct FoldInput {
  std::vector<std::string> Status, StatusString;  // the run's status list
  recallType kind = RecallTypeNone;
  std::uint64_t estimateTotal = 0;
  // Names for the log lines.
  std::string volume, root;
  RunKey run;
};

// The state read by the folds: whether the volume is offline, the run stopped, and (recall
// all) whether the secondary holds no file any more. Read only where the fold needs them.
struct FoldProbes {
  std::function<bool()> volumeOffline;
  std::function<bool()> runStopped;
  std::function<bool()> allRecalled;
};

// The outcome of a migration or migration estimate.
RunReport FoldMigration(const FoldInput& in, const FoldProbes& probes);
// The outcome of a recall-side run; none for a bare collection request.
std::optional<RunReport> FoldRecall(const FoldInput& in, const FoldProbes& probes);

// The JSON body of the job status report, keys in their fixed order.
std::string JobRunJson(const RunKey& run, const std::string& status, const std::string& errorDetails,
                       int deleteStatus, std::uint64_t estimatedSpace, std::uint8_t estimateForRecall);

}  // namespace agents

// agents/jobctl/jobrun.h: what the migration run (migrate/run.h) and the recall run
// (recall/run.h) share: their volume checks, the fold of a finished run into its outcome and
// the job status report.
//
// A job worker runs the whole run on its thread: it checks the volumes (each failed check
// reports the run "failed" at once, FailRun), walks the tree, waits until every queued file
// has been handled, folds the run's status list into one outcome and reports it once to the
// lmq server (FinishRun). When the agent shuts down, the run stops waiting for files that will
// not be handled any more and ends as stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/primary_claims.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "shared/vfs/mount_table.h"

namespace agents {

inline constexpr const char* kVolumeOfflineText = "volume offline";

// A failed check: reported at once, nothing walked.
void FailRun(const RunKey& run, const char* details);

// The secondary's name from the cache, else from the tier marker of `volume`'s mount in
// `table` (stored, also when empty).
std::string SecondaryName(const vfs::MountTable& table, const std::string& volume, bool shadow, bool log_error);

// The volume's state ("mounted" when in use); empty when it cannot be read.
std::string VolumeState(std::string_view op, const std::string& volume);

// The side of a run whose volumes are checked; each side logs its checks in its own words.
enum class RunSide { kMigration, kRecall };

// The primary's checks of a run from `root`, in order, all from `table`: its name (the volume
// mounted at `root`; in a shadow-volume migration the job's primary), that there is one, and
// that its state is "mounted". A failed check is logged and the run reported failed at once
// (FailRun); nothing is returned then. The record has no secondary yet.
std::optional<ResolvedVolume> ResolveVolume(RunSide side, const RunKey& run, const std::string& root,
                                            const AdditionalInfo& extras, const vfs::MountTable& table);

// The secondary's checks, in order, from the same `table`: its name (SecondaryName; of the
// shadow pair with `shadow`), its mount path, and that it is a wuq volume. Fills the record's
// secondary; false, after the run was reported failed, when a check fails.
bool ResolveSecondary(RunSide side, const RunKey& run, const vfs::MountTable& table, bool shadow,
                      ResolvedVolume& volume);

// The ErrorDetails of a run refused because a tier change of its primary is in progress.
inline constexpr const char* kTierChangeText = "tier change in progress";

// The run's claim on its primary (jobctl/primary_claims.h), taken before the secondary is
// resolved and kept until the run has reported. While a tier request changes the primary's
// pair the run is refused: logged, reported failed at once (kTierChangeText), nothing
// returned.
std::optional<PrimaryClaim> ClaimPrimary(PrimaryClaims& claims, RunSide side, const RunKey& run,
                                         const ResolvedVolume& volume);

// Folds the run's status list into its outcome (FoldRun, with the live state of the volume
// and the run) and reports it; a bare collection request reports nothing.
void FinishRun(const RunKey& run, StatusData& status, recallType kind, std::uint64_t estimate,
               const ResolvedVolume& volume);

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

// ---- The fold (exposed for tests) ----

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

// The outcome of a run, by its kind: a migration or migration estimate, or a recall-side run
// (none for a bare collection request).
std::optional<RunReport> FoldRun(const FoldInput& in, const FoldProbes& probes);

// The JSON body of the job status report, keys in their fixed order.
std::string JobRunJson(const RunKey& run, const std::string& status, const std::string& errorDetails,
                       int deleteStatus, std::uint64_t estimatedSpace, std::uint8_t estimateForRecall);

}  // namespace agents

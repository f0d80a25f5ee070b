/*
 * Carries the checks and the final report shared by migration and recall runs. ResolveVolume,
 * ResolveSecondary and ClaimPrimary each either fill in or hand back what the run needs, or log
 * and report the run failed at once through FailRun and give nothing back. FinishRun copies the
 * run's status lists under their lock, folds them with FoldRun against live probes of the volume,
 * the run and the secondary tree, and sends the outcome. Every report goes through Report, which
 * forgets the run locally before posting its JSON body to the policy server with retries.
 */
#include "clients/jex/agents/jobctl/jobrun.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/running_jobs.h"
#include "clients/jex/agents/jobctl/threads.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/manage/volume.h"
#include "shared/policyrules/path_clean.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/secondary_cache.h"

namespace agents {
namespace {

// Path on the policy server that SendJobStatus posts every job status report to.
constexpr const char* kJobStatusPath = "policy/jobs/agent_update_job_status";
// Whether the rooted, clean path `inner` is `outer` or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  // The root contains every path. Otherwise a prefix must end at a component boundary:
  // Within("/a/b", "/a") is true, Within("/ab", "/a") is false because the next character is 'b'.
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// Both lists are copied while status.Mu is held, so the fold afterwards reads a fixed copy without
// the lock; the other fields are taken as given.
FoldInput Snapshot(StatusData& status, recallType kind, std::uint64_t estimate, const std::string& volume,
                   const std::string& root, const RunKey& run) {
  FoldInput in;
  {
    std::lock_guard lock(status.Mu);
    in.Status = status.Status;
    in.StatusString = status.StatusString;
  }
  in.kind = kind;
  in.estimateTotal = estimate;
  in.volume = volume;
  in.root = root;
  in.run = run;
  return in;
}

// The lambdas hold copies of their arguments and do nothing until FoldRun calls them; runStopped
// is also true once the agent's shutdown channel is closed.
FoldProbes LiveProbes(const std::string& volume, std::uint64_t runId, const std::string& secondaryMount) {
  return FoldProbes{
      .volumeOffline = [volume] { return VolumeEventState(volume) == kVolumeOffline; },
      .runStopped = [runId] { return running_jobs::IsStopped(runId) || ShutdownCh().IsClosed(); },
      .allRecalled = [secondaryMount] { return AreAllFilesRecalled(secondaryMount); },
  };
}

// An estimate report carries the estimated space and its side; any other report goes through
// CompleteJob with neither.
void Send(const RunKey& run, const RunReport& r) {
  if (r.estimate) {
    CompleteJobEstimate(run, r.status, r.details, r.deleteStatus, r.estimatedSpace, r.forRecall);
  } else {
    CompleteJob(run, r.status, r.details, r.deleteStatus);
  }
}

// The first "completed with errors", "failed" or "paused" entry.
std::optional<std::size_t> FirstDecisive(const FoldInput& in) {
  // Earlier entries of other words are skipped: for {"completed", "failed", "paused"} the result
  // is 1.
  for (std::size_t i = 0; i < in.Status.size(); ++i) {
    const std::string& s = in.Status[i];
    if (s == kStatusCompletedWithErrors || s == kStatusFailed || s == kStatusPaused) return i;
  }
  return std::nullopt;
}

// StatusString may be shorter than Status; a missing text reads as empty.
std::string TextAt(const FoldInput& in, std::size_t i) { return i < in.StatusString.size() ? in.StatusString[i] : ""; }

// Called before the report is sent, so the run is forgotten locally even when delivery fails.
void RemoveLocally(std::uint64_t runId) {
  const std::string volume = running_jobs::Remove(runId);
  qlog::Infof("Deleting job from the running jobs %s", volume);
  volume_policy::Erase(volume);
}

void SendJobStatus(std::uint64_t runId, const std::string& body) {
  std::shared_ptr<httpclient::Client> client = httpclient::HttpClient();
  if (!client) {
    qlog::Errorf("Error preparing request for update job status, err = %s", "the HTTPS client is not set up");
    return;
  }
  // Separate retry limits for transport failures (3, no pause) and busy replies (6, one second
  // apart).
  const httpclient::RetryLimits limits{.transport = 3, .transport_pause = std::chrono::seconds(0), .busy = 6,
                                       .busy_pause = std::chrono::seconds(1)};
  // The request is rebuilt on each attempt, loading the auth token again each time; the attempt
  // number is ignored.
  const httpclient::CallOutcome out = httpclient::SendWithRetry(*client, limits, [&](int) {
    return httpclient::MakeRequest({.scheme = "https://", .host = httpclient::Servers().PolicyServer,
                                    .path = kJobStatusPath, .content_type = "", .authorize = true,
                                    .token = httpclient::AuthToken().Load()},
                                   body);
  });
  if (!out.response) {
    qlog::Errorf("Error while sending job completion for run id %d to LMQ, err = %s", runId, out.response.error());
    return;
  }
  // Any status from 300 up is a failure (also 511 and above: a failure is never taken for a
  // delivery).
  if (httpclient::IsErrorStatus(out.response->status)) {
    qlog::Errorf("KIV responded with error while sending job completion for run id %d, errcode: %d, err: %s", runId,
                 out.response->status, out.response->body);
  }
}

void Report(const RunKey& run, const std::string& status, const std::string& errorDetails, int deleteStatus,
            std::uint64_t estimatedSpace, std::uint8_t estimateForRecall) {
  RemoveLocally(run.RunId);
  qlog::Infof("Updating job status with details %v",
              base::Sprintf("{%d %d %d %s %s %d %d %d}", run.TierId, run.RunId, run.Instance, status, errorDetails,
                            deleteStatus, estimatedSpace, estimateForRecall));
  SendJobStatus(run.RunId, JobRunJson(run, status, errorDetails, deleteStatus, estimatedSpace, estimateForRecall));
}

// Counts, below root, the entries that are not directories and not special.
bool CountLeft(const std::string& path, std::uint64_t& count, base::Error& err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    err = base::Error::FromErrno(errno, "lstat", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (path.find("._VELMARK") == std::string::npos && path.find("_DUPLICATE_FILES") == std::string::npos &&
        path.find("~QFJINFO.8-P") == std::string::npos && path.find(".DS_Store") == std::string::npos) {
      ++count;
    }
    return true;
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    err = base::Error::FromErrno(errno, "open", path);
    return false;
  }
  std::vector<std::string> names;
  // errno is cleared before each readdir so a null return at the end of the directory can be told
  // apart from a read error.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    err = base::Error::FromErrno(read_errno, "readdirent", path);
    return false;
  }
  // Children are visited in name order; the total does not depend on it, but which error is
  // reported first does.
  std::sort(names.begin(), names.end());
  // Avoids a double slash when path is "/" or already ends in '/'.
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& n : names) {
    if (!CountLeft(prefix + n, count, err)) return false;
  }
  return true;
}

}  // namespace

void FailRun(const RunKey& run, const char* details) { CompleteJob(run, kStatusFailed, details, 0); }

// Only a non-empty cached name is used; an empty one, including the empty name stored after a
// failed lookup, leads to a fresh lookup on every call.
std::string SecondaryName(const vfs::MountTable& table, const std::string& volume, bool shadow, bool log_error) {
  std::string secondary = vfs::VolumeSecondaryNameCache().Get(volume);
  if (secondary.empty()) {
    auto looked_up = table.SecondaryName(volume, shadow);
    if (!looked_up && log_error) qlog::Error("Error while getting secondary volume name ", looked_up.error());
    secondary = looked_up.value_or("");
    vfs::VolumeSecondaryNameCache().Set(volume, secondary);
  }
  return secondary;
}

std::string VolumeState(std::string_view op, const std::string& volume) {
  auto info = manage::GetVolumeInfo(op, volume);
  return info ? info->State : "";
}

std::optional<ResolvedVolume> ResolveVolume(RunSide side, const RunKey& run, const std::string& root,
                                            const AdditionalInfo& extras, const vfs::MountTable& table) {
  // In a shadow-volume migration the primary comes from the job's extras and the mount table is
  // not asked; a recall always looks it up by its mount path.
  const bool migration = side == RunSide::kMigration;
  ResolvedVolume v;
  v.mount = root;
  if (migration && !extras.ShadowVolume.empty()) {
    v.volume = extras.Primary;
  } else {
    auto bare = table.BareVolumeFromMountPath(root);
    if (!bare) {
      if (migration) {
        qlog::Errorf("Could not find the tier information, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s with error %v",
                     run.TierId, run.Instance, run.RunId, root, bare.error());
      } else {
        qlog::Errorf("Could not find the tier information with error %v, can not recall data. JobId %d, instance %d, runId %d, volume mount path %s",
                     bare.error(), run.TierId, run.Instance, run.RunId, root);
      }
      FailRun(run, kVolumeOfflineText);
      return std::nullopt;
    }
    v.volume = *bare;
  }
  // An empty name from either source fails the run, as an unknown mount does.
  if (v.volume.empty()) {
    if (migration) {
      qlog::Errorf("MigrateFileForVolumePath: Volume name is empty in job, aborting job. jobId %d, instance %d, runId %d, volume mount path %s",
                   run.TierId, run.Instance, run.RunId, root);
    } else {
      qlog::Errorf("RecallFilesForVolumePath: Failed to find volume name from job, aborting job. jobId %d, instance %d, runId %d, volume mount path %s",
                   run.TierId, run.Instance, run.RunId, root);
    }
    FailRun(run, kVolumeOfflineText);
    return std::nullopt;
  }

  const std::string state = VolumeState(migration ? "MIGRATE" : "RECALL", v.volume);
  if (migration) {
    qlog::Infof("Volume state is %s", state);
  } else {
    qlog::Infof("volume state is %s", state);
  }
  // Any state but "mounted", including the empty one of an unreadable volume, fails the run; both
  // sides log the same migrate wording here.
  if (state != "mounted") {
    qlog::Errorf("Volume is not mounted, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    FailRun(run, kVolumeOfflineText);
    return std::nullopt;
  }
  return v;
}

bool ResolveSecondary(RunSide side, const RunKey& run, const vfs::MountTable& table, bool shadow,
                      ResolvedVolume& volume) {
  const bool migration = side == RunSide::kMigration;
  // Lookup errors of the secondary's name are logged only on the recall side.
  volume.secondary = SecondaryName(table, volume.volume, shadow, !migration);
  auto mount = table.MountPathFromVolumeName(volume.secondary);
  if (!mount) {
    qlog::Errorf("Could not get volume path for job. Aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, volume.mount);
    qlog::Errorf("Error is %v", mount.error());
    FailRun(run, kVolumeOfflineText);
    return false;
  }
  volume.secondary_mount = *mount;
  struct stat root {};
  // stat follows links; the secondary mount must be a directory, and a true result from
  // CheckIfWUQFileSystemPath fails the run too. A migration checks the path with a trailing slash.
  if (::stat(mount->c_str(), &root) != 0 || !S_ISDIR(root.st_mode) ||
      CheckIfWUQFileSystemPath((migration ? *mount + "/" : *mount).c_str())) {
    qlog::Errorf("The secondary volume is not mounted or not an WUQ volume, can not migrate data, aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, volume.mount);
    FailRun(run, "not a valid wuq volume");
    return false;
  }
  // The secondary root's device and inode are kept in the record with its name and mount.
  volume.secondary_dev = root.st_dev;
  volume.secondary_ino = root.st_ino;
  return true;
}

std::optional<PrimaryClaim> ClaimPrimary(PrimaryClaims& claims, RunSide side, const RunKey& run,
                                         const ResolvedVolume& volume) {
  const PrimaryWork work = side == RunSide::kMigration ? PrimaryWork::kMigration : PrimaryWork::kRecall;
  // While the primary's pair is being changed TryRun gives nothing and the run is reported failed;
  // otherwise the caller holds the returned claim.
  std::optional<PrimaryClaim> claim = claims.TryRun(volume.volume, work);
  if (!claim) {
    qlog::Errorf("The tier of volume %s is being changed, can not start the %s. JobId %d, instance %d, runId %d, volume mount path %s",
                 volume.volume, PrimaryWorkName(work), run.TierId, run.Instance, run.RunId, volume.mount);
    FailRun(run, kTierChangeText);
  }
  return claim;
}

void FinishRun(const RunKey& run, StatusData& status, recallType kind, std::uint64_t estimate,
               const ResolvedVolume& volume) {
  const FoldInput in = Snapshot(status, kind, estimate, volume.volume, volume.mount, run);
  // A kind FoldRun gives no report for sends nothing.
  if (auto report = FoldRun(in, LiveProbes(volume.volume, run.RunId, volume.secondary_mount)); report) Send(run, *report);
}

// Includes are made rooted and cleaned, then any one covered by another is dropped. For {"a",
// "a/b", "/a", "c"} the cleaned forms are /a, /a/b, /a, /c: /a/b lies inside /a, the second /a
// equals an earlier one, so the starts are root + "/a" and root + "/c". An include of "/" covers
// all others and yields root itself.
std::vector<std::string> WalkStarts(const std::string& root, const std::vector<std::string>& includes) {
  std::vector<std::string> rels;
  rels.reserve(includes.size());
  for (const std::string& include : includes) rels.push_back(policyrules::Clean("/" + include));
  std::vector<std::string> starts;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    bool covered = false;
    for (std::size_t j = 0; j < rels.size() && !covered; ++j) {
      if (i == j || !Within(rels[i], rels[j])) continue;
      // A folder below another is left to that one's walk; of equal ones the first is kept.
      covered = rels[i] != rels[j] || j < i;
    }
    if (!covered) starts.push_back(rels[i] == "/" ? root : root + rels[i]);
  }
  return starts;
}

// Status and details are escaped as JSON strings; the numbers are written as they are.
std::string JobRunJson(const RunKey& run, const std::string& status, const std::string& errorDetails,
                       int deleteStatus, std::uint64_t estimatedSpace, std::uint8_t estimateForRecall) {
  std::string out = base::Sprintf("{\"tierId\":%d,\"id\":%d,\"instance\":%d,\"status\":", run.TierId, run.RunId,
                                  run.Instance);
  base::AppendJsonString(out, status);
  out += ",\"ErrorDetails\":";
  base::AppendJsonString(out, errorDetails);
  out += base::Sprintf(",\"deletestatus\":%d,\"estimatedspace\":%d,\"estimateForRecall\":%d}", deleteStatus,
                       estimatedSpace, estimateForRecall);
  return out;
}

// A plain report sends estimatedspace 0 and estimateForRecall 0.
void CompleteJob(const RunKey& run, const std::string& status, const std::string& errorDetails, int deleteStatus) {
  Report(run, status, errorDetails, deleteStatus, 0, 0);
}

void CompleteJobEstimate(const RunKey& run, const std::string& status, const std::string& errorDetails,
                         int deleteStatus, std::uint64_t estimatedSpace, bool forRecall) {
  // estimateForRecall is 1 for a recall estimate and 2 for a migration estimate, so 0 marks a
  // non-estimate report.
  Report(run, status, errorDetails, deleteStatus, estimatedSpace, forRecall ? 1 : 2);
}

// A migration ends before the probes when its list has no decisive entry (completed) or starts
// with "completed with errors"; since the decisive words are only those three, a migration never
// reaches the switch by kind. Otherwise offline wins over stopped, though both are probed and
// logged. A recall list {"completed", "paused"} with both probes false yields {"stopped", "kiv
// server failed to respond", 0}; the same list in a migration yields "paused".
std::optional<RunReport> FoldRun(const FoldInput& in, const FoldProbes& probes) {
  const bool migration = in.kind == RecallTypeMigrate || in.kind == RecallTypeEstimateMigrate;
  const char* const flow = migration ? "MigrateFileForVolumePath" : "RecallFilesForVolumePath";
  const auto log = [&](bool error, const char* name, const char* what) {
    if (error) {
      qlog::Errorf("%s: %s volume %s, jobId %d, instance %d, runId %d, volume mount path %s", name, what, in.volume,
                   in.run.TierId, in.run.Instance, in.run.RunId, in.root);
    } else {
      qlog::Infof("%s: %s volume %s, jobId %d, instance %d, runId %d, volume mount path %s", name, what, in.volume,
                  in.run.TierId, in.run.Instance, in.run.RunId, in.root);
    }
  };
  const std::optional<std::size_t> first = FirstDecisive(in);
  const std::string word = first ? in.Status[*first] : "";
  const std::string text = first ? TextAt(in, *first) : "";

  // A migration with no decisive entry, or whose first one is "completed with errors", is
  // decided by its list alone.
  if (migration && !first) {
    log(false, flow, "successfully completed run -");
    // A migration estimate reports the run's estimated total with forRecall false.
    if (in.kind == RecallTypeEstimateMigrate) return RunReport{"completed", "", 0, true, in.estimateTotal, false};
    return RunReport{"completed", "", 0};
  }
  if (migration && word == kStatusCompletedWithErrors) return RunReport{kStatusCompletedWithErrors, text, 0};

  const bool offline = probes.volumeOffline();
  if (offline) log(true, flow, "Job failed as volume is offline;");
  const bool stopped = probes.runStopped();
  if (stopped) log(false, flow, "Job was asked to stop :");
  if (offline) {
    log(false, flow, "Detected volume offline during run -");
    return RunReport{kStatusFailed, kVolumeOfflineText, 0};
  }
  if (stopped) {
    log(false, flow, "Run stopped -");
    return RunReport{"stopped", "stopped", 0};
  }
  // A recall that failed or paused is reported as stopped.
  const char* const halted = migration ? nullptr : "stopped";
  if (word == kStatusPaused) {
    log(true, flow, "Run paused -");
    return RunReport{halted ? halted : kStatusPaused, "kiv server failed to respond", 0};
  }
  if (word == kStatusFailed) {
    log(true, flow, "Run failed -");
    return RunReport{halted ? halted : kStatusFailed, text, 0};
  }

  log(false, flow, "successfully completed run -");
  switch (in.kind) {
    case RecallTypeRecallAll:
      // Only a recall-all walks the secondary tree: deleteStatus is 1 when no counted file is left
      // there, else 2.
      return RunReport{"completed", "", probes.allRecalled() ? 1 : 2};
    case RecallTypeRecall:
      log(false, "RecallFileForVolumePath", "successfully completed run -");
      if (word == kStatusCompletedWithErrors) return RunReport{kStatusCompletedWithErrors, text, 0};
      return RunReport{"completed", "", 0};
    case RecallTypeEstimateRecall:
      log(false, "EstimateRecallFileForVolumePath", "successfully completed run -");
      // A recall estimate reports "completed" with its total even when its first decisive entry is
      // "completed with errors".
      return RunReport{"completed", "", 0, true, in.estimateTotal, true};
    default:
      // Any other kind gives no report, so FinishRun sends nothing.
      return std::nullopt;
  }
}

bool AreAllFilesRecalled(const std::string& secondaryRoot) {
  qlog::Infof("Recall: Checking for completion %s", secondaryRoot);
  std::uint64_t count = 0;
  base::Error err;
  if (!CountLeft(secondaryRoot, count, err)) {
    qlog::Errorf("Recall: Cannot determine if volume %s has demigrated %v", secondaryRoot, err);
    // A failed walk counts as not all recalled.
    return false;
  }
  qlog::Infof("Recall: %d Files not recalled on volume %s", count, secondaryRoot);
  return count == 0;
}

}  // namespace agents

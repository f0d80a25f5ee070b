#include "clients/jex/agents/jobctl/jobrun.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/jobctl/road.h"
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
#include "shared/vfs/mount_table.h"
#include "shared/vfs/secondary_cache.h"

namespace agents {
namespace {

constexpr const char* kJobStatusPath = "policy/jobs/agent_update_job_status";
constexpr const char* kVolumeOfflineText = "volume offline";

// A failed check: reported at once, nothing walked.
void FailRun(const RunKey& run, const char* details) {
  CompleteJob(run, kStatusFailed, details, 0);
}

// Whether the rooted, clean path `inner` is `outer` or lies below it.
bool Within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}


// The secondary's name from the cache, else from the tier marker (stored, also when empty).
std::string SecondaryName(const std::string& volume, bool shadow, bool log_error) {
  std::string secondary = vfs::VolumeSecondaryNameCache().Get(volume);
  if (secondary.empty()) {
    auto looked_up = vfs::GetSecondaryName(volume, shadow);
    if (!looked_up && log_error) qlog::Error("Error while getting secondary volume name ", looked_up.error());
    secondary = looked_up.value_or("");
    vfs::VolumeSecondaryNameCache().Set(volume, secondary);
  }
  return secondary;
}

// The volume's state ("mounted" when in use); empty when it cannot be read.
std::string VolumeState(std::string_view op, const std::string& volume) {
  auto info = manage::GetVolumeInfo(op, volume);
  return info ? info->State : "";
}

// Waits for the run's queued files; gives up when the agent shuts down, since the files still
// queued will not be handled then.
void WaitForFiles(WaitCounter& wg) { wg.WaitOrStop(ShutdownCh()); }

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

FoldProbes LiveProbes(const std::string& volume, std::uint64_t runId, const std::string& secondaryMount) {
  return FoldProbes{
      .volumeOffline = [volume] { return VolumeEventState(volume) == kVolumeOffline; },
      .runStopped = [runId] { return running_jobs::IsStopped(runId) || ShutdownCh().IsClosed(); },
      .allRecalled = [secondaryMount] { return AreAllFilesRecalled(secondaryMount); },
  };
}

void Send(const RunKey& run, const RunReport& r) {
  if (r.estimate) {
    CompleteJobEstimate(run, r.status, r.details, r.deleteStatus, r.estimatedSpace, r.forRecall);
  } else {
    CompleteJob(run, r.status, r.details, r.deleteStatus);
  }
}

// The first "completed with errors", "failed" or "paused" entry.
std::optional<std::size_t> FirstDecisive(const FoldInput& in) {
  for (std::size_t i = 0; i < in.Status.size(); ++i) {
    const std::string& s = in.Status[i];
    if (s == kStatusCompletedWithErrors || s == kStatusFailed || s == kStatusPaused) return i;
  }
  return std::nullopt;
}

std::string TextAt(const FoldInput& in, std::size_t i) { return i < in.StatusString.size() ? in.StatusString[i] : ""; }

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
  const httpclient::RetryLimits limits{.transport = 3, .transport_pause = std::chrono::seconds(0), .busy = 6,
                                       .busy_pause = std::chrono::seconds(1)};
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
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    err = base::Error::FromErrno(read_errno, "readdirent", path);
    return false;
  }
  std::sort(names.begin(), names.end());
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& n : names) {
    if (!CountLeft(prefix + n, count, err)) return false;
  }
  return true;
}

}  // namespace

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

void CompleteJob(const RunKey& run, const std::string& status, const std::string& errorDetails, int deleteStatus) {
  Report(run, status, errorDetails, deleteStatus, 0, 0);
}

void CompleteJobEstimate(const RunKey& run, const std::string& status, const std::string& errorDetails,
                         int deleteStatus, std::uint64_t estimatedSpace, bool forRecall) {
  Report(run, status, errorDetails, deleteStatus, estimatedSpace, forRecall ? 1 : 2);
}

RunReport FoldMigration(const FoldInput& in, const FoldProbes& probes) {
  const auto log_args = std::tuple(in.volume, in.run.TierId, in.run.Instance, in.run.RunId, in.root);
  const std::optional<std::size_t> first = FirstDecisive(in);
  if (!first) {
    std::apply([](const auto&... a) {
      qlog::Infof("MigrateFileForVolumePath: successfully completed run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    if (in.kind == RecallTypeEstimateMigrate) {
      return RunReport{"completed", "", 0, true, in.estimateTotal, false};
    }
    return RunReport{"completed", "", 0};
  }
  const std::string& word = in.Status[*first];
  const std::string text = TextAt(in, *first);
  if (word == kStatusCompletedWithErrors) return RunReport{kStatusCompletedWithErrors, text, 0};

  const bool offline = probes.volumeOffline();
  if (offline) {
    std::apply([](const auto&... a) {
      qlog::Errorf("MigrateFileForVolumePath: Job failed as volume is offline; volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
  }
  const bool stopped = probes.runStopped();
  if (stopped) {
    std::apply([](const auto&... a) {
      qlog::Infof("MigrateFileForVolumePath: Job was asked to stop : volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
  }
  if (offline) {
    std::apply([](const auto&... a) {
      qlog::Infof("MigrateFileForVolumePath: Detected volume offline during run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{kStatusFailed, kVolumeOfflineText, 0};
  }
  if (stopped) {
    std::apply([](const auto&... a) {
      qlog::Infof("MigrateFileForVolumePath: Run stopped - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{"stopped", "stopped", 0};
  }
  if (word == kStatusPaused) {
    std::apply([](const auto&... a) {
      qlog::Errorf("MigrateFileForVolumePath: Run paused - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{kStatusPaused, "kiv server failed to respond", 0};
  }
  std::apply([](const auto&... a) {
    qlog::Errorf("MigrateFileForVolumePath: Run failed - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
  }, log_args);
  return RunReport{kStatusFailed, text, 0};
}

std::optional<RunReport> FoldRecall(const FoldInput& in, const FoldProbes& probes) {
  const auto log_args = std::tuple(in.volume, in.run.TierId, in.run.Instance, in.run.RunId, in.root);
  const std::optional<std::size_t> first = FirstDecisive(in);
  const std::string word = first ? in.Status[*first] : "";
  const std::string text = first ? TextAt(in, *first) : "";

  const bool offline = probes.volumeOffline();
  if (offline) {
    std::apply([](const auto&... a) {
      qlog::Errorf("RecallFilesForVolumePath: Job failed as volume is offline; volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
  }
  const bool stopped = probes.runStopped();
  if (stopped) {
    std::apply([](const auto&... a) {
      qlog::Infof("RecallFilesForVolumePath: Job was asked to stop : volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
  }
  if (offline) {
    std::apply([](const auto&... a) {
      qlog::Infof("RecallFilesForVolumePath: Detected volume offline during run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{kStatusFailed, kVolumeOfflineText, 0};
  }
  if (stopped) {
    std::apply([](const auto&... a) {
      qlog::Infof("RecallFilesForVolumePath: Run stopped - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{"stopped", "stopped", 0};
  }
  if (word == kStatusFailed) {
    std::apply([](const auto&... a) {
      qlog::Errorf("RecallFilesForVolumePath: Run failed - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{"stopped", text, 0};
  }
  if (word == kStatusPaused) {
    std::apply([](const auto&... a) {
      qlog::Errorf("RecallFilesForVolumePath: Run paused - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
    }, log_args);
    return RunReport{"stopped", "kiv server failed to respond", 0};
  }
  std::apply([](const auto&... a) {
    qlog::Infof("RecallFilesForVolumePath: successfully completed run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
  }, log_args);
  switch (in.kind) {
    case RecallTypeRecallAll:
      return RunReport{"completed", "", probes.allRecalled() ? 1 : 2};
    case RecallTypeRecall:
      std::apply([](const auto&... a) {
        qlog::Infof("RecallFileForVolumePath: successfully completed run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
      }, log_args);
      if (word == kStatusCompletedWithErrors) return RunReport{kStatusCompletedWithErrors, text, 0};
      return RunReport{"completed", "", 0};
    case RecallTypeEstimateRecall:
      std::apply([](const auto&... a) {
        qlog::Infof("EstimateRecallFileForVolumePath: successfully completed run - volume %s, jobId %d, instance %d, runId %d, volume mount path %s", a...);
      }, log_args);
      return RunReport{"completed", "", 0, true, in.estimateTotal, true};
    default:
      return std::nullopt;
  }
}

bool AreAllFilesRecalled(const std::string& secondaryRoot) {
  qlog::Infof("Recall: Checking for completion %s", secondaryRoot);
  std::uint64_t count = 0;
  base::Error err;
  if (!CountLeft(secondaryRoot, count, err)) {
    qlog::Errorf("Recall: Cannot determine if volume %s has demigrated %v", secondaryRoot, err);
    return false;
  }
  qlog::Infof("Recall: %d Files not recalled on volume %s", count, secondaryRoot);
  return count == 0;
}

void MigrateFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                               FileQueue* FileQ, AdditionalInfo extras) {
  auto wg = std::make_shared<WaitCounter>();
  std::uint64_t estimate = 0;
  const bool shadow = !extras.ShadowVolume.empty();

  std::string volume;
  if (shadow) {
    volume = extras.Primary;
  } else {
    auto bare = vfs::GetBareVolumeFromMountPath(root);
    if (!bare) {
      qlog::Errorf("Could not find the tier information, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s with error %v",
                   run.TierId, run.Instance, run.RunId, root, bare.error());
      return FailRun(run, kVolumeOfflineText);
    }
    volume = *bare;
  }
  if (volume.empty()) {
    qlog::Errorf("MigrateFileForVolumePath: Volume name is empty in job, aborting job. jobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, kVolumeOfflineText);
  }

  const std::string state = VolumeState("MIGRATE", volume);
  qlog::Infof("Volume state is %s", state);
  if (state != "mounted") {
    qlog::Errorf("Volume is not mounted, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, kVolumeOfflineText);
  }

  auto status = std::make_shared<StatusData>();
  status->PrimaryMount = vfs::GetMountPathFromVolumeName(root);
  qlog::Infof("Starting file migration : %v, %v, %v, %s", run.TierId, run.Instance, run.RunId, root);
  qlog::Infof("Pxt info is %v", extras);

  const std::string secondary = SecondaryName(volume, shadow, false);
  auto secondaryMount = vfs::GetMountPathFromVolumeName(secondary);
  if (!secondaryMount) {
    qlog::Errorf("Could not get volume path for job. Aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    qlog::Errorf("Error is %v", secondaryMount.error());
    return FailRun(run, kVolumeOfflineText);
  }
  if (CheckIfWUQFileSystemPath((*secondaryMount + "/").c_str())) {
    qlog::Errorf("The secondary volume is not mounted or not an WUQ volume, can not migrate data, aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, "not a valid wuq volume");
  }
  qlog::Infof("MigrateFileForVolumePath: Starting directory traversal for volume name %s, jobId %d, instance %d, runId %d, volume mount path %s",
              volume, run.TierId, run.Instance, run.RunId, root);

  if (shadow && extras.Epoch.empty()) {
    auto epoch = Road().start_epoch(extras.ShadowVolume);
    if (!epoch) {
      qlog::Errorf("Could not start file event for the pxt volume. Aborting job with error %v. JobId %d, instance %d, runId %d, volume mount path %s",
                   epoch.error(), run.TierId, run.Instance, run.RunId, root);
      return FailRun(run, kStatusFailed);
    }
    extras.Epoch = *epoch;
    // Ends once the epoch lapses or the agent shuts down; joined then.
    CurrentEnv().background.Start([shadow_volume = extras.ShadowVolume, e = *epoch] { Road().manage_epoch(shadow_volume, e); });
    (void)Road().update_pxt_data(std::to_string(run.TierId), extras);
  }
  if (shadow && !extras.Epoch.empty()) extras.IsJobInProgress = true;

  auto top = std::make_shared<DirProcessRequest>();
  top->ParentDirChan = NewDirMsgQueue();
  top->CurDirChan = NewDirMsgQueue();
  top->ChildDirChan = std::make_shared<DirQueueList>();

  const policyrules::FolderCriteria criteria = policy.PreCheckForFolderCriteria();
  WalkInput walk{.volume = volume, .run = run, .root = root,
                 .otherRoot = *secondaryMount + "/", .policy = &policy, .dir = root,
                 .excludes = criteria.excludes, .FileQ = FileQ, .wg = wg,
                 .dirReq = shadow ? top : nullptr, .status = status, .extras = &extras,
                 .estimateTotal = &estimate};
  if (criteria.folderOnly) {
    qlog::Debugf("Paths to migrate as per the policy %v", criteria.includes);
    for (const std::string& start : WalkStarts(root, criteria.includes)) {
      walk.dir = start;
      Road().walk_dir(walk);
    }
  } else {
    Road().walk_dir(walk);
  }
  WaitForFiles(*wg);

  if (shadow) {
    // Every file has put its message by now; let the trackers take them all before the end.
    Road().dir_completion->SettleDirTrackers(ShutdownCh());
    std::vector<std::shared_ptr<DirMsgQueue>> children;
    {
      std::lock_guard lock(top->ChildDirChan->mu);
      children = top->ChildDirChan->queues;
    }
    for (const auto& q : children) {
      std::string msg;
      if (q->TryRecv(msg) == base::RecvStatus::kValue) {
        qlog::Debugf("MigrateFileForVolumePath: Channel has some data %v\n", msg);
      }
      q->Send("closechannel");
    }
  }

  const FoldInput in = Snapshot(*status, extras.PolicyType, estimate, volume, root, run);
  Send(run, FoldMigration(in, LiveProbes(volume, run.RunId, *secondaryMount)));
}

void RecallFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras) {
  auto wg = std::make_shared<WaitCounter>();
  std::uint64_t estimate = 0;

  auto bare = vfs::GetBareVolumeFromMountPath(root);
  if (!bare) {
    qlog::Errorf("Could not find the tier information with error %v, can not recall data. JobId %d, instance %d, runId %d, volume mount path %s",
                 bare.error(), run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, kVolumeOfflineText);
  }
  const std::string volume = *bare;
  if (volume.empty()) {
    qlog::Errorf("RecallFilesForVolumePath: Failed to find volume name from job, aborting job. jobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, kVolumeOfflineText);
  }

  const std::string state = VolumeState("RECALL", volume);
  qlog::Infof("volume state is %s", state);
  if (state != "mounted") {
    qlog::Errorf("Volume is not mounted, can not migrate data. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, kVolumeOfflineText);
  }

  auto status = std::make_shared<StatusData>();
  status->PrimaryVolume = volume;
  const std::string secondary = SecondaryName(volume, false, true);
  auto secondaryMount = vfs::GetMountPathFromVolumeName(secondary);
  if (!secondaryMount) {
    qlog::Errorf("Could not get volume path for job. Aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    qlog::Errorf("Error is %v", secondaryMount.error());
    return FailRun(run, kVolumeOfflineText);
  }
  if (CheckIfWUQFileSystemPath(secondaryMount->c_str())) {
    qlog::Errorf("The secondary volume is not mounted or not an WUQ volume, can not migrate data, aborting job. JobId %d, instance %d, runId %d, volume mount path %s",
                 run.TierId, run.Instance, run.RunId, root);
    return FailRun(run, "not a valid wuq volume");
  }
  qlog::Infof("Recall: Starting directory traversal for volume bare name %s, sec vol naem %s, vol full path %s, sec vol path %s",
              volume, secondary, root, *secondaryMount);

  const policyrules::FolderCriteria criteria = policy.PreCheckForFolderCriteria();
  WalkInput walk{.volume = secondary, .run = run, .root = *secondaryMount,
                 .otherRoot = root, .policy = &policy, .dir = *secondaryMount,
                 .excludes = criteria.excludes, .FileQ = FileQ, .wg = wg, .dirReq = nullptr,
                 .status = status, .extras = &extras, .estimateTotal = &estimate};
  if (criteria.folderOnly) {
    qlog::Debugf("Paths to recall as per the policy %v", criteria.includes);
    for (const std::string& start : WalkStarts(*secondaryMount, criteria.includes)) {
      walk.dir = start;
      Road().walk_dir(walk);
    }
  } else {
    Road().walk_dir(walk);
  }
  WaitForFiles(*wg);

  const FoldInput in = Snapshot(*status, extras.PolicyType, estimate, volume, root, run);
  if (auto report = FoldRecall(in, LiveProbes(volume, run.RunId, *secondaryMount)); report) {
    Send(run, *report);
  }
}

}  // namespace agents

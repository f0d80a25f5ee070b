#include "clients/jex/agents/recall/run.h"

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/walkDir.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {

void RecallFilesForVolumePath(const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras) {
  auto wg = std::make_shared<base::WaitGroup>();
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
      walkDir(walk);
    }
  } else {
    walkDir(walk);
  }
  wg->WaitOrStop(ShutdownCh());

  FinishRun(run, *status, extras.PolicyType, estimate, volume, root, *secondaryMount);
}

void RecallRun::RunJob(const JobRequest& job) {
  RecallFilesForVolumePath(job.Run, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
}

void RecallRun::RecallFile(int worker_id, FileRequest& item) { ProcessRecallWorkRequest(worker_id, item); }

}  // namespace agents

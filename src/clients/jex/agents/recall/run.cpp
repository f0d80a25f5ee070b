/*
 * RecallFilesForVolumePath resolves the run's primary volume from one mount-table reading and
 * claims it. It then reads the table again and resolves the secondary against it. Next it walks
 * the secondary's tree, from each include start or from its root, queuing stubs on FileQ. It waits
 * until the queued work is done or the agent shuts down, and then reports the status and the
 * estimate. RecallRun hands a job and each file of it to these functions with its agent
 * environment.
 */
#include "clients/jex/agents/recall/run.h"

#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/walk.h"
#include "shared/qlog/qlog.h"

namespace agents {

void RecallFilesForVolumePath(AgentEnv& env, const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                              FileQueue* FileQ, AdditionalInfo extras) {
  // Shared with the walk and every queued file so that the wait below covers all of them.
  auto wg = std::make_shared<base::WaitGroup>();
  std::uint64_t estimate = 0;

  // One reading of the mount table names every volume of the run.
  std::shared_ptr<const vfs::MountTable> table = CurrentEnv().mount_tables.Current();
  std::optional<ResolvedVolume> vol = ResolveVolume(RunSide::kRecall, run, root, extras, *table);
  // An unresolved volume ends the call here, before any claim or walk.
  if (!vol) return;

  auto status = std::make_shared<StatusData>();
  status->PrimaryVolume = vol->volume;
  // Held until the run has reported: no tier change of the primary meets the run.
  const std::optional<PrimaryClaim> claim = ClaimPrimary(env.primary_claims, RunSide::kRecall, run, *vol);
  if (!claim) return;
  // A tier change that ended before the claim shows in the table read now.
  table = CurrentEnv().mount_tables.Current();
  if (!ResolveSecondary(RunSide::kRecall, run, *table, false, *vol)) return;
  const std::string& secondaryMount = vol->secondary_mount;
  qlog::Infof("Recall: Starting directory traversal for volume bare name %s, sec vol naem %s, vol full path %s, sec vol path %s",
              vol->volume, vol->secondary, root, secondaryMount);

  const policyrules::FolderCriteria criteria = policy.PreCheckForFolderCriteria();
  // The walk writes its status and estimate through the pointers kept here, so both must outlive
  // it; the wait below makes sure they do.
  WalkInput walk{.vol = *vol, .run = run, .root = secondaryMount,
                 .otherRoot = root, .policy = &policy, .dir = secondaryMount,
                 .excludes = criteria.excludes, .FileQ = FileQ, .wg = wg, .dirReq = nullptr,
                 .status = status, .extras = &extras, .estimateTotal = &estimate, .env = &env};
  // With folder criteria, only the include starts are walked, each with the same input and only
  // dir changed.
  if (criteria.folderOnly) {
    qlog::Debugf("Paths to recall as per the policy %v", criteria.includes);
    for (const std::string& start : WalkStarts(secondaryMount, criteria.includes)) {
      walk.dir = start;
      WalkForRecall(walk);
    }
  } else {
    WalkForRecall(walk);
  }
  // Returns once every queued item is done, or once the shutdown signal closes.
  wg->WaitOrStop(env.shutdown);

  FinishRun(run, *status, extras.PolicyType, estimate, *vol);
}

void RecallRun::RunJob(const JobRequest& job) {
  RecallFilesForVolumePath(env_, job.Run, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo);
}

void RecallRun::RecallFile(int worker_id, FileRequest& item) { ProcessRecallWorkRequest(env_, worker_id, item); }

}  // namespace agents

/*
 * Runs one migration run on the job worker's thread: volumes are resolved from one mount-table
 * reading, the primary is claimed so no tier change meets the run, a shadow-volume run gets an
 * epoch, the tree is walked, and the run reports once its files are done or the agent stops. State
 * reaches the walk through one WalkInput holding pointers to locals (estimate, extras, status), so
 * every walk must return before FinishRun reads them. MigrationRun hands jobs and per-file work to
 * these functions with its stored env and dirs.
 */
#include "clients/jex/agents/migrate/run.h"

#include "clients/jex/agents/migrate/dispatcher_epochs.h"
#include "clients/jex/agents/migrate/migrate_file.h"
#include "clients/jex/agents/migrate/stub.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobrun.h"
#include "clients/jex/agents/migrate/walkDir.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"

namespace agents {

void MigrateFilesForVolumePath(AgentEnv& env, const RunKey& run, const std::string& root, const policyrules::Policy& policy,
                               FileQueue* FileQ, AdditionalInfo extras, DirCompletion* dirs) {
  // Shared with the walk through WalkInput; waited on after every walk returns, or until shutdown.
  auto wg = std::make_shared<base::WaitGroup>();
  // Filled by the walk through estimateTotal and handed to FinishRun at the end.
  std::uint64_t estimate = 0;
  const bool shadow = !extras.ShadowVolume.empty();

  // One reading of the mount table names every volume of the run.
  std::shared_ptr<const vfs::MountTable> table = CurrentEnv().mount_tables.Current();
  std::optional<ResolvedVolume> vol = ResolveVolume(RunSide::kMigration, run, root, extras, *table);
  if (!vol) return;

  auto status = std::make_shared<StatusData>();
  status->PrimaryMount = table->MountPathFromVolumeName(root);
  qlog::Infof("Starting file migration : %v, %v, %v, %s", run.TierId, run.Instance, run.RunId, root);
  qlog::Infof("Pxt info is %v", extras);

  // Held until the run has reported: no tier change of the primary meets the run.
  const std::optional<PrimaryClaim> claim = ClaimPrimary(env.primary_claims, RunSide::kMigration, run, *vol);
  if (!claim) return;
  // A tier change that ended before the claim shows in the table read now.
  table = CurrentEnv().mount_tables.Current();
  if (!ResolveSecondary(RunSide::kMigration, run, *table, shadow, *vol)) return;
  status->Secondary = SecondaryRoot{.primary = vol->volume, .secondary = vol->secondary, .shadow = shadow,
                                    .dev = vol->secondary_dev, .ino = vol->secondary_ino};
  qlog::Infof("MigrateFileForVolumePath: Starting directory traversal for volume name %s, jobId %d, instance %d, runId %d, volume mount path %s",
              vol->volume, run.TierId, run.Instance, run.RunId, root);

  // Only a shadow run whose extras carry no epoch opens one; failing to open it fails the run
  // before any walk.
  if (shadow && extras.Epoch.empty()) {
    auto epoch = StartEpoch(extras.ShadowVolume);
    if (!epoch) {
      qlog::Errorf("Could not start file event for the pxt volume. Aborting job with error %v. JobId %d, instance %d, runId %d, volume mount path %s",
                   epoch.error(), run.TierId, run.Instance, run.RunId, root);
      return FailRun(run, kStatusFailed);
    }
    extras.Epoch = *epoch;
    // Ends once the epoch lapses or the agent shuts down; joined then.
    env.background.Start([&env, shadow_volume = extras.ShadowVolume, e = *epoch] {
      ManageEpoch(shadow_volume, e, env.shutdown, env.Clock());
    });
    (void)UpdatePXTData(std::to_string(run.TierId), extras);
  }
  // Set for a shadow run whether its epoch was just opened or came in the extras.
  if (shadow && !extras.Epoch.empty()) extras.IsJobInProgress = true;

  // Handed to the walk as dirReq only for a shadow run; other runs pass null.
  auto top = std::make_shared<DirProcessRequest>();
  top->ParentDirChan = NewDirMsgQueue();
  top->CurDirChan = NewDirMsgQueue();
  top->ChildDirChan = std::make_shared<DirQueueList>();

  const policyrules::FolderCriteria criteria = policy.PreCheckForFolderCriteria();
  WalkInput walk{.vol = *vol, .run = run, .root = root,
                 .otherRoot = vol->secondary_mount + "/", .policy = &policy, .dir = root,
                 .excludes = criteria.excludes, .FileQ = FileQ, .wg = wg,
                 .dirReq = shadow ? top : nullptr, .status = status, .extras = &extras,
                 .estimateTotal = &estimate, .dirs = dirs, .env = &env};
  // Folder-only policies walk from each start in turn, reusing one WalkInput with only dir
  // changed.
  if (criteria.folderOnly) {
    qlog::Debugf("Paths to migrate as per the policy %v", criteria.includes);
    for (const std::string& start : WalkStarts(root, criteria.includes)) {
      walk.dir = start;
      walkDir(walk);
    }
  } else {
    walkDir(walk);
  }
  wg->WaitOrStop(env.shutdown);
  // The run's files are done: none of the secondary's folders stays open for them.
  ReleaseStubFolders();

  if (shadow) {
    // Every file has put its message by now; let the trackers take them all before the end.
    dirs->SettleDirTrackers(env.shutdown);
    // The list is copied under its lock so that the sends below run without holding it.
    std::vector<std::shared_ptr<DirMsgQueue>> children;
    {
      std::lock_guard lock(top->ChildDirChan->mu);
      children = top->ChildDirChan->queues;
    }
    for (const auto& q : children) {
      std::string msg;
      // A pending message is only drained and logged before each child queue is told to close.
      if (q->TryRecv(msg) == base::RecvStatus::kValue) {
        qlog::Debugf("MigrateFileForVolumePath: Channel has some data %v\n", msg);
      }
      q->Send("closechannel");
    }
  }

  FinishRun(run, *status, extras.PolicyType, estimate, *vol);
}

MigrationRun::MigrationRun(AgentEnv& env, std::shared_ptr<DirCompletion> dirs) : env_(env), dirs_(std::move(dirs)) {}

void MigrationRun::RunJob(const JobRequest& job) {
  MigrateFilesForVolumePath(env_, job.Run, job.Path, job.Pol, job.FileQ, job.AuxillaryInfo, dirs_.get());
}

bool MigrationRun::MigrateFile(int worker_id, FileRequest& item) {
  return ProcessUploadWorkRequest(env_, worker_id, item);
}

}  // namespace agents

// ProcessRecallWorkRequest: what a file worker does with one stub of a recall run.
#include <sys/stat.h>

#include <filesystem>

#include "base/gofmt.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/jobstatus.h"
#include "clients/jex/agents/platform/fileLocks.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "clients/jex/agents/recall/run.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

// The path of `path` below `root`, both cleaned; an error when it does not lie below it.
base::Result<std::string> RelativePath(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path p = fs::path(path).lexically_normal(), r = fs::path(root).lexically_normal();
  if (p.is_absolute() != r.is_absolute()) return base::Fail("Rel: can't make " + path + " relative to " + root);
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    return base::Fail("Rel: " + path + " does not lie below " + root);
  return rel.string();
}

}  // namespace

void ProcessRecallWorkRequest(AgentEnv& env, int, FileRequest& item) {
  qlog::Debugf("Processing recall request: %s Primary is %s Secondary is %s ", item.Path, item.SourceRoot,
               item.DestRoot);

  StatusData* status = item.RunStatus.get();
  const std::string volume = status && status->PrimaryVolume
                                 ? *status->PrimaryVolume
                                 : vfs::GetBareVolumeFromMountPath(item.DestRoot).value_or("");
  if ((status && IsJobAlreadyAborted(*status)) || IsJobStopped(item.Run.RunId) || IsVolumeOffline(volume) ||
      (status && IsJobPaused(*status))) {
    qlog::Errorf("ProcessRecallWorkRequest: RunId %d is asked to be stopped or has failed", item.Run.RunId);
    return;
  }

  auto relative = RelativePath(item.Path, item.SourceRoot);
  if (!relative) {
    qlog::Infof("Could not find relative path of file %s, can not recall file withe error %v.", item.Path, relative.error());
    return;
  }
  const std::string destination = item.DestRoot + "/" + *relative;

  // A stub under a temporary name never took its primary's place and is never recalled: one a
  // killed run left is removed (unless a stub being built holds it right now), and every other
  // temporary (kivutil's stub, the flip's copy) is its maker's.
  if (IsStubLeftover(item.Path)) {
    if (env.files_in_use.Use(item.Path)) {
      RemoveStubLeftover(item.Path);
      env.files_in_use.Free(item.Path);
    } else {
      qlog::Infof("Leaving %s as it is: a stub is being built under that name.", item.Path);
    }
    return;
  }
  if (UtilityTemporaryOwner(item.Path) != 0) {
    qlog::Infof("Leaving %s as it is: kivutil builds a stub under that name.", item.Path);
    return;
  }
  if (IsVolumeTemporary(item.Path)) {
    qlog::Infof("Leaving %s as it is: a temporary file of another run.", item.Path);
    return;
  }

  struct stat st;
  if (::lstat(item.Path.c_str(), &st) != 0) {
    qlog::Errorf("Error fetching lstat info for file: %s, aborting recall file. Error = %s", item.Path,
                 base::Error::FromErrno(errno, "lstat", item.Path));
    return;
  }
  if (const base::Error err = env.share_locks.Lock(item.Path)) {
    qlog::Errorf("Failed to update samba database with file %s information, file may be in use by another process, will "
                 "not recall file. Error = %d",
                 item.Path, ShareLockCode(err));
    return;
  }
  if (!env.files_in_use.Use(item.Path)) {
    // The share-mode entry is the other worker's as much as ours (one process): it stays.
    qlog::Errorf("Will not recall. File %s is in use ", item.Path);
    return;
  }

  qlog::Infof("Locked file with samba: %s", item.Path);
  const RecallOutcome outcome = RecallFileWithOutcome(env, destination, item.Path, item.Run.RunId, item.DestRoot);
  if (!outcome.post_processed) {
    // Post-processing clears the share-mode entry; a recall that ended before it clears it here.
    if (const base::Error err = env.share_locks.Unlock(item.Path, st.st_dev, st.st_ino))
      qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d \n", item.Path, ShareLockCode(err));
  }
  env.files_in_use.Free(item.Path);

  if (status) {
    if (outcome.status == RecallStatus::kNoSpace) {
      qlog::Errorf("Marking job failed since out of memory %s", item.DestRoot);
      MarkStatusAsFailed(*status, RecallStatusText(outcome.status));
    } else if (outcome.status == RecallStatus::kServerDown) {
      qlog::Errorf("Marking job failed since unable to contact kiv server %s", item.DestRoot);
      MarkStatusAsPaused(*status, RecallStatusText(outcome.status));
    } else if (outcome.status == RecallStatus::kCompletedWithErrors) {
      qlog::Errorf("Marking job as completed with errors  %s", item.DestRoot);
      MarkStatusAsCompletedWithErrors(*status, "");
    }
  }
  qlog::Infof("Processed recall for file: %s", item.Path);
}

}  // namespace agents

// primary/primary.h: directory ids on the primary and the signature walk.
//
// --recover-primary (VerifyPrimaryVol) walks the journal's folder tree and gives every
// directory of the primary volume that lacks one its directory signature (DirCbvSig) with
// the folder's id; the walk runs on the calling thread, the directory tasks on a pool.
// --verify-cbvsig (FileWalkAttrib) walks the secondary volume on disk and reports every
// folder holding a file without a .cbvsig, resolving folder ids through the journal one
// path component at a time (two caches of the walk, walking thread only). Each returns its
// Summary and prints only through the console it is handed.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/wait_group.h"
#include "clients/jex/kivutil/config/config.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "clients/jex/kivutil/walk/run.h"
#include "shared/pool/pool.h"
#include "shared/task/task.h"

namespace processors {

// One directory task of --recover-primary.
class VerifyPrimary : public task::Task {
 public:
  VerifyPrimary(ActionRun& run, std::string fileId, std::string primaryPath, std::string relativePath,
                base::WaitGroup& wg)
      : Run(run), FileID(std::move(fileId)), PrimaryPath(std::move(primaryPath)), RelativePath(std::move(relativePath)),
        Wg(wg) {}
  // Runs primaryDirSet; counts Wg down on every return.
  void Execute(std::span<const std::any> args) override;

  ActionRun& Run;
  std::string FileID;
  std::string PrimaryPath;   // the volume's mount path
  std::string RelativePath;  // of the directory below it, "" for the root
  base::WaitGroup& Wg;
};

Summary VerifyPrimaryVol(const Console& console, const model::Config& config);

// Queues the task of the folder folderId (primaryPath joined with relativePath) and walks
// its child folders. Returns the first failure (a query, a refused name; each counted in the
// run), or nil.
base::Error processPrimary(ActionRun& run, const std::string& folderId, const std::string& relativePath,
                           const std::string& primaryPath, pool::WorkerPool& pool, base::WaitGroup& waitCounter,
                           std::int64_t sleepMs, double loadLimit);

// Writes the DirCbvSig of folderId on the directory primaryPath + "/" + relativePath unless it
// has a non-empty .cbvsig, counting it in `run`; keeps the directory's access and
// modification times. The directory is opened one folder at a time from primaryPath, none
// through a symbolic link, and changed through its own descriptor only.
base::Error primaryDirSet(ActionRun& run, const std::string& primaryPath, const std::string& relativePath,
                          const std::string& folderId);

Summary FileWalkAttrib(const Console& console, const model::Config& config, const std::string& directory);

// The folder id of the directory of filePath (below secondaryPath), from the journal;
// `pathCache` (directory path to folder id) holds what earlier calls of one walk resolved.
base::Result<std::string> GetParentID(db::sqlDb& db, const std::string& secondaryPath, const std::string& filePath,
                                      const std::string& rootId, std::map<std::string, std::string>& pathCache);

bool IsSplFile(const std::string& path);

}  // namespace processors

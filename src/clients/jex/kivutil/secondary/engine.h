// secondary/engine.h: the secondary verify and recover engine.
//
// Five actions compare the stubs on a secondary volume with the server's metadata journal
// folder by folder. The walk runs on the calling thread, reads each folder's children in
// pages of 1000 and, once it has them all, hands one FileProcess per file path to a worker
// pool (of rows that share a name, the one the stub's .cbvsig names, else the newest); a
// folder's subfolders are walked, depth-first, once its own tasks are done. Each processor returns
// its Summary: an error when the set-up failed or any part of the walk failed (a page query,
// a directory that cannot be examined, a refused journal name or report entry; counted in
// failed), the findings (processed) and, of a verify action, the report of broken folders.
// Every line it prints goes to the console it is handed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/wait_group.h"
#include "clients/jex/kivutil/config/config.h"
#include "clients/jex/kivutil/walk/folder.h"
#include "clients/jex/kivutil/walk/run.h"
#include "shared/pool/pool.h"
#include "shared/task/task.h"

namespace processors {

// One file task: verifies or repairs the stub of one journal row.
class FileProcess : public task::Task {
 public:
  // `folderInSecondary` stays open until the folder's wait counter is done.
  FileProcess(ActionRun& run, std::string volumeId, const Folder& folderInSecondary,
              std::string directoryPathInPrimary, model::MetadataInfo metadataInfo, bool fixIfBroken,
              bool restoreLostFiles, base::WaitGroup& fileWg, bool kivCheck)
      : run_(run),
        volumeId_(std::move(volumeId)),
        folderInSecondary_(folderInSecondary),
        directoryPathInPrimary_(std::move(directoryPathInPrimary)),
        metadataInfo_(std::move(metadataInfo)),
        fixIfBroken_(fixIfBroken),
        restoreLostFiles_(restoreLostFiles),
        fileWg_(fileWg),
        kivCheck_(kivCheck) {}
  // Runs processFiles; counts the folder's wait counter down on every return.
  void Execute(std::span<const std::any> args) override;

 private:
  ActionRun& run_;
  std::string volumeId_;
  const Folder& folderInSecondary_;
  std::string directoryPathInPrimary_;  // where the files that the stubs stand for live
  model::MetadataInfo metadataInfo_;
  bool fixIfBroken_;
  bool restoreLostFiles_;
  base::WaitGroup& fileWg_;
  bool kivCheck_;
};

// The parameters a walk carries unchanged through its folders.
struct WalkParams {
  ActionRun* run = nullptr;  // the action's: its database, throttle, counts and report
  std::string primaryPath;
  std::string secondaryPath;
  bool repair = false;
  double loadLimit = 30;
  bool recursive = true;
  bool restoreLost = false;
  base::WaitGroup* waitCounter = nullptr;  // the action's; each walk counts it down once
  bool kivcheck = false;
  std::int64_t sleepMs = 0;
  pool::WorkerPool* pool = nullptr;
  // The volume's root folder id, looked up when first asked for; the walking thread only.
  std::function<const base::Result<std::string>&()> volumeRoot;
};

// Walks the journal folder folderId, whose directory is secondaryPath + "/" + relativePath
// (the secondary root when relativePath is empty). Returns the first failure of a part of it
// (each counted in the run), or nil.
base::Error process(const std::string& relativePath, const std::string& folderId, const WalkParams& params);

// The folder id in the directory signature (DirCbvSig) of path.
base::Result<std::string> getFileId(const std::string& path);

Summary GenerateKivSecondary(const Console& console, const model::Config& config, bool kivcheck);
Summary VerifyKivSecondary(const Console& console, const model::Config& config, bool kivcheck);
Summary GenerateKivSecondaryDirectory(const Console& console, const model::Config& config, const std::string& directory,
                                      bool kivcheck);
Summary VerifyKivSecondaryDirectory(const Console& console, const model::Config& config, const std::string& directory,
                                    bool kivcheck);
// Repairs the folders of the report at reportPath (loaded into a store of its own: the
// summary's report stays empty).
Summary RestoreFiles(const Console& console, const model::Config& config, const std::string& reportPath,
                     bool kivcheck);

// The relative path of a report entry's directory below secondaryPath ("" for the root), or
// an error when the entry does not lie under "<secondaryPath>/" or has a ".." component.
base::Result<std::string> ReportEntryRelativePath(const std::string& secondaryPath, const std::string& entry);

// True when path is root itself or lies below it ("/m/SEC2" is not below "/m/SEC").
bool PathUnder(const std::string& root, const std::string& path);
// True when a "/"-separated path has a ".." component.
bool HasDotDot(const std::string& path);

}  // namespace processors

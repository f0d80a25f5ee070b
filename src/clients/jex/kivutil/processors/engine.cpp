/*
 * Runs the walks of the secondary volume: generate or verify for a whole volume or for one
 * directory, and restore from a report. Each entry point resolves mount paths and opens the
 * database in Prepare. RunWalks then starts a worker pool, fills WalkParams and calls process on
 * the first folder. process checks the folder's directory on the secondary and pages through the
 * journal's children of the folder. It queues one FileProcess task per file and waits for them,
 * then recurses into subfolders on the calling thread. Results go to the shared FailedCount and
 * ProcessedCount, and every process call must be preceded by waitCounter->Add(1).
 */
#include "clients/jex/kivutil/processors/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/agents/platform/cbvsig.h"
#include "clients/jex/kivutil/processors/processors.h"
#include "clients/jex/kivutil/processors/progress.h"
#include "clients/jex/kivutil/processors/setup.h"
#include "clients/jex/kivutil/processors/stub.h"
#include "clients/jex/kivutil/processors/throttle.h"
#include "clients/jex/kivutil/util/db/file_db.h"
#include "clients/jex/kivutil/util/db/sqldb.h"
#include "clients/jex/kivutil/util/logger.h"

namespace processors {
namespace {

using internal::ApplyDefaults;
using internal::MountPath;
using internal::OpenDatabase;
using internal::Pause;
using internal::SecondaryMountPath;
using internal::Setup;
using internal::TrimSlashes;

// Rows asked for per GetAllByParentId call; the offset grows by this much, and the loop stops only
// on a page without rows or on an error.
constexpr std::int64_t kPageSize = 1000;

void Fail() { FailedCount.fetch_add(1); }

// The part of path after prefix and one more character, slashes trimmed.
std::string RelativeAfter(const std::string& prefix, const std::string& path) {
  // The +1 skips the separating slash: prefix "/m/P" and path "/m/P/a/b" give "a/b". A path no
  // longer than the prefix, such as the prefix itself, gives "", the root.
  if (path.size() <= prefix.size()) return "";
  return TrimSlashes(std::string_view(path).substr(prefix.size() + 1));
}

// Set-up steps 2 to 6: mount paths, password, database. Returns false (logged) on failure.
bool Prepare(const model::Config& config, Setup& s) {
  // Only the copy in s gets the defaults, and ApplyDefaults runs only once every earlier step has
  // succeeded; the caller's config is never changed.
  s.config = config;
  const std::string& volume = config.VolumeName;
  s.primary = MountPath(volume);
  if (s.primary.empty()) {
    util::Logf("Failed to fetch the Mount Path for the Volume: %v", volume);
    return false;
  }
  s.secondary = SecondaryMountPath(volume);
  if (s.secondary.empty() || !OpenDatabase(s)) return false;
  ApplyDefaults(s.config);
  return true;
}

// The root id of --verify-volume: through the agent of the configuration's FDN.
base::Result<std::string> RootByAgent(const model::Config& config) {
  if (config.FDN.empty()) {
    util::LogLine("FDN is empty,exiting..");
    return base::Fail("FDN is empty");
  }
  auto agent = db::Instance().GetAgentID(config.FDN);
  if (!agent) {
    util::Logf("Error while getting agent id %s", agent.error());
    return base::Fail(agent.error());
  }
  // A lookup that succeeds but returns an empty id also counts as a failure.
  if (agent->empty()) {
    util::LogLine("Error while getting agent id , agentid is empty. exiting");
    return base::Fail("agent id is empty");
  }
  util::Logf("AgentID from db is %s", *agent);
  auto root = db::Instance().GetVolumeIdByAgentID(*agent, config.VolumeName);
  if (!root) util::Logln(root.error());
  return root;
}

// The pool, the walks and the wait; `walks` runs them and returns the status.
int RunWalks(Setup& s, const char* pool_name, bool repair, bool recursive, bool kivcheck,
             const std::function<int(const WalkParams&)>& walks) {
  // Every process call adds 1 before it starts and counts down on return, so wg is balanced once
  // walks returns. The Wait comes before Stop, so the pool stops only after every walk.
  base::WaitGroup wg;
  pool::WorkerPool workers(static_cast<int>(s.config.Options.Workers));
  // If the pool cannot start, the run ends with status 1 before any walk.
  if (!internal::StartPool(workers, pool_name)) return 1;
  const model::OptionSettings& o = s.config.Options;
  util::Logf("Parameters set for this run {RestoreLostFiles:%v LoadAvg:%v Sleep:%v Workers:%v} ", o.RestoreLostFiles,
             o.LoadAvg, o.Sleep, o.Workers);
  WalkParams p;
  p.primaryPath = s.primary;
  p.secondaryPath = s.secondary;
  p.repair = repair;
  p.loadLimit = s.config.Options.LoadAvg;
  p.recursive = recursive;
  // Only the exact string "yes" turns on the restoring of lost directories.
  p.restoreLost = s.config.Options.RestoreLostFiles == "yes";
  p.waitCounter = &wg;
  p.kivcheck = kivcheck;
  p.sleepMs = s.config.Options.Sleep;
  p.pool = &workers;
  const int status = walks(p);
  wg.Wait();
  workers.Stop();
  Progress::Instance().Finish();
  return status;
}

// The report's entries, each folder before the folders below it (fewer path components
// first), so that a missing parent directory is restored before an entry below it is walked.
std::vector<std::pair<std::string, std::string>> EntriesParentsFirst() {
  const auto entries = db::FileDB().Entries();
  std::vector<std::pair<std::string, std::string>> ordered(entries.begin(), entries.end());
  // Trailing slashes are dropped before the slashes are counted, so "/m/S/a/" and "/m/S/a" both
  // have depth 3. stable_sort keeps the report's order among entries of equal depth.
  auto depth = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::count(path.begin(), path.end(), '/');
  };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto& a, const auto& b) { return depth(a.second) < depth(b.second); });
  return ordered;
}

int WholeVolume(const model::Config& config, bool kivcheck, bool repair) {
  Setup s;
  if (!Prepare(config, s)) return 1;
  // Repair finds the root by volume name. Verify goes through the FDN's agent, and RootByAgent
  // logs its own failures, so only the repair branch logs here.
  base::Result<std::string> root = repair ? db::Instance().GetVolumeIdByName(config.VolumeName) : RootByAgent(config);
  if (!root) {
    if (repair) util::Logln(root.error());
    return 1;
  }
  util::Logf("Volume ID is %v", *root);
  return RunWalks(s, repair ? "GenerateSecDir" : "Verify-Dir", repair, true, kivcheck, [&](const WalkParams& p) {
    // This Add balances the Done that process runs on each of its returns.
    p.waitCounter->Add(1);
    return process("", *root, p);
  });
}

int Directory(const model::Config& config, const std::string& directory, bool kivcheck, bool repair) {
  Setup s;
  if (!Prepare(config, s)) return 1;
  auto id = getFileId(directory);
  if (!id) {
    if (repair) util::Logln(id.error());
    else util::Logln("Error getting fileid for volume", config.VolumeName, id.error());
    return 1;
  }
  util::Logf("ID associated with the directory %v is %v", directory, *id);
  // The -d path names a directory of the primary; the walk works on its twin on the secondary.
  const std::string dir = directory.size() > 1 && directory.back() == '/' ? TrimSlashes(directory).insert(0, "/")
                                                                           : directory;
  // Refuses a path outside the primary mount or with a ".." component, so the relative part cannot
  // climb out of the secondary when it is joined to it. PathUnder needs a slash after the root, so
  // "/m/P2" does not lie under "/m/P".
  if (!PathUnder(s.primary, dir) || HasDotDot(dir)) {
    util::Logf("Directory %v is not a directory of the volume %v mounted at %v", directory, config.VolumeName,
               s.primary);
    return 1;
  }
  // Primary "/m/P" and dir "/m/P/a/b" give "a/b". A dir equal to the primary gives "", and the
  // walk starts at the secondary's root.
  const std::string relative = RelativeAfter(s.primary, dir);
  return RunWalks(s, repair ? "GenerateSecDir" : "Verify-Dir", repair, true, kivcheck, [&](const WalkParams& p) {
    p.waitCounter->Add(1);
    return process(relative, *id, p);
  });
}

}  // namespace

void FileProcess::Execute(std::span<const std::any>) {
  // Progress and Done come only after processFiles returns, so the folder's Wait in process covers
  // the whole file.
  processFiles(volumeId_, directoryPathInSecondary_, metadataInfo_, fixIfBroken_, restoreLostFiles_, kivCheck_);
  Progress::Instance().File();
  fileWg_.Done();
}

// Root "/m/S" accepts "/m/S" and "/m/S/x" but not "/m/S2", and a root already ending in '/' is
// used as it is. Nothing is normalized, so ".." must be checked apart, by HasDotDot.
bool PathUnder(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string with_slash = root.ends_with('/') ? root : root + "/";
  return path.starts_with(with_slash);
}

bool HasDotDot(const std::string& path) {
  std::size_t start = 0;
  // start runs up to path.size() inclusive, so the last component is checked too. "a/../b" and
  // ".." are found; "a..b" and "..." are not. An empty path is one empty component and gives
  // false.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

base::Result<std::string> ReportEntryRelativePath(const std::string& secondaryPath, const std::string& entry) {
  std::string path = entry;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!PathUnder(secondaryPath, path) || HasDotDot(path))
    return base::Fail(base::Sprintf("Report entry %q does not lie under the secondary volume %s", entry, secondaryPath));
  return RelativeAfter(secondaryPath, path);
}

base::Result<std::string> getFileId(const std::string& path) {
  auto id = agents::GetFileIdFromCbvsig(path);
  // A read of the signature that succeeds without an id becomes a failure, so no walk starts from
  // an empty folder id.
  if (id && id->empty()) return base::Fail(base::Sprintf("No fileid in the directory signature of %s", path));
  return id;
}

int process(const std::string& relativePath, const std::string& folderId, const WalkParams& p) {
  // Done counts waitCounter down on every return path, the early ones too, so each caller must
  // Add(1) first.
  struct Done {
    base::WaitGroup* wg;
    ~Done() { wg->Done(); }
  } done{p.waitCounter};
  // Verify skips a folder that FileDB already holds, so the folder is reported once; repair always
  // walks.
  if (!p.repair && db::FileDB().Contains(folderId)) return 0;

  int status = 0;
  std::string directory = p.secondaryPath;
  if (!relativePath.empty()) {
    // The root, with an empty relative path, is the mount itself and is not checked. Every other
    // folder waits on the load throttle first.
    monitorLoadAvg(p.loadLimit);
    directory = p.secondaryPath + "/" + relativePath;
    auto found = exists(directory);
    // An error from exists fails the folder; a directory that is merely missing is handled through
    // restoreLost below.
    if (found.err) {
      util::Logln(found.err);
      Fail();
      return 1;
    }
    if (!found.present) {
      util::Logln("Directory not found in CBV", directory);
      if (!p.restoreLost) return 0;
      if (!p.repair) {  // reported like a missing stub: its whole folder is to be restored
        ProcessedCount.fetch_add(1);
        db::FileDB().Add(folderId, directory + "/");
        return 0;
      }
      // Only this one level is created, and mkdir fails when the parent is missing, so
      // RestoreFiles works through its entries parents first. The process umask trims the 0777
      // mode.
      if (::mkdir(directory.c_str(), 0777) != 0) {
        util::Logln(base::Error::FromErrno(errno, "mkdir", directory));
        Fail();
        return 1;
      }
      util::Logln("Restored directory", directory);
    } else {
      util::Logln("Directory found in CBV", directory);
    }
  }

  base::WaitGroup folderWg;
  std::vector<model::MetadataInfo> subfolders;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    db::Page page = db::Instance().GetAllByParentId(folderId, offset);
    if (page.err) {
      util::Logln(page.err);
      Fail();
      status = 1;
      break;
    }
    if (page.skipped > 0) {  // logged by the accessor; the rest of the folder goes on
      FailedCount.fetch_add(page.skipped);
      status = 1;
    }
    if (!page.hasRows) break;
    for (model::MetadataInfo& row : page.list) {
      // A name with '/', "." or ".." or a NUL is refused, so no row can lead a task out of this
      // directory. The page's other rows go on.
      if (!ValidEntryName(row.Name)) {
        util::Logf("Refused journal entry %q (%s) of folder %s: not a plain name", row.Name, row.FileID, folderId);
        Fail();
        status = 1;
        continue;
      }
      if (row.IsFile == 0) {
        // A one-level walk leaves subfolders alone: a folder is never treated as a stub.
        if (p.recursive) subfolders.push_back(std::move(row));
        continue;
      }
      monitorLoadAvg(p.loadLimit);
      // Add comes before AddTask, so Wait cannot pass a task that is not yet counted. A task the
      // pool refuses is counted down at once to keep the balance.
      folderWg.Add(1);
      auto t = std::make_shared<FileProcess>(folderId, directory, std::move(row), p.repair, p.restoreLost, folderWg,
                                             p.kivcheck);
      Pause(p.sleepMs);
      if (base::Error err = p.pool->AddTask(std::move(t))) {
        folderWg.Done();
        Fail();
        status = 1;
      }
    }
  }
  // Every file task of this folder ends before any subfolder is walked, so one chain of process
  // calls has only one folder's files on the pool at a time.
  folderWg.Wait();
  Progress::Instance().Folder();

  // Subfolders are walked depth first on this thread, after all pages are read. Any failure below
  // sets status but does not stop the siblings.
  for (const model::MetadataInfo& sub : subfolders) {
    p.waitCounter->Add(1);
    const std::string relative = relativePath.empty() ? sub.Name : relativePath + "/" + sub.Name;
    if (process(relative, sub.FileID, p) != 0) status = 1;
  }
  return status;
}

int GenerateKivSecondary(const model::Config& config, bool kivcheck) { return WholeVolume(config, kivcheck, true); }
int VerifyKivSecondary(const model::Config& config, bool kivcheck) { return WholeVolume(config, kivcheck, false); }

int GenerateKivSecondaryDirectory(const model::Config& config, const std::string& directory, bool kivcheck) {
  return Directory(config, directory, kivcheck, true);
}
int VerifyKivSecondaryDirectory(const model::Config& config, const std::string& directory, bool kivcheck) {
  return Directory(config, directory, kivcheck, false);
}

int RestoreFiles(const model::Config& config, const std::string& reportPath, bool kivcheck) {
  if (base::Error err = db::FileDB().Load(reportPath)) {
    util::Logf("Failed to load metadata log file: %v", err);
    return 1;
  }
  // An empty report counts as success and returns 0 without opening the volume.
  if (!db::FileDB().HasValues()) {
    util::LogLine("Metadata log is empty.");
    return 0;
  }
  Setup s;
  if (!Prepare(config, s)) return 1;
  // Restore always repairs and begins one level deep; the per-entry copy below can widen that.
  return RunWalks(s, "Restore-File", true, false, kivcheck, [&](const WalkParams& p) {
    int status = 0;
    for (const auto& [folderId, path] : EntriesParentsFirst()) {
      util::Logf("Volume ID is %v", folderId);
      util::Logf("Volume Path is %v", path);
      auto relative = ReportEntryRelativePath(s.secondary, path);
      if (!relative) {
        util::Logln(relative.error());
        Fail();
        status = 1;
        continue;
      }
      util::Logf("DirPath Path is %v", *relative);
      // Verify reports a folder whose directory is missing without looking below it, so
      // such a folder is restored whole; any other entry is repaired one level deep.
      WalkParams entry = p;
      const std::string dir = relative->empty() ? s.secondary : s.secondary + "/" + *relative;
      if (!exists(dir).present) entry.recursive = true;
      // Balances the Done of this process call, as in the other walks.
      p.waitCounter->Add(1);
      if (process(*relative, folderId, entry) != 0) status = 1;
    }
    return status;
  });
}

}  // namespace processors

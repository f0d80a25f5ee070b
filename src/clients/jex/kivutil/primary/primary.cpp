#include "clients/jex/kivutil/primary/primary.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/secondary/engine.h"
#include "clients/jex/kivutil/store/file_db.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "clients/jex/kivutil/stub/stub.h"
#include "clients/jex/kivutil/walk/processors.h"
#include "clients/jex/kivutil/walk/progress.h"
#include "clients/jex/kivutil/walk/setup.h"
#include "clients/jex/kivutil/walk/throttle.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace processors {
namespace {

using internal::Setup;

constexpr std::int64_t kPageSize = 1000;

void Fail() { FailedCount.fetch_add(1); }

// The signature walk: the entries of each directory in byte-wise order of their names,
// depth-first, pre-order, without following symbolic links.
class SignatureWalk {
 public:
  SignatureWalk(std::string secondary, std::string rootId)
      : secondary_(std::move(secondary)), rootId_(std::move(rootId)) {}

  void Visit(const std::string& path, bool is_dir) {
    if (!IsSplFile(path)) {
      if (is_dir) util::Logln("Directory found in secondary", path);
      else CheckFile(path);
    }
    if (is_dir) Descend(path);
  }

 private:
  void CheckFile(const std::string& path) {
    auto size = volfmt::XattrSize(path, volfmt::CbvSigXattr);
    if (size && *size > 0) return;
    util::Logln(".cbvsig missing for file", path);
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string id;
    if (auto cached = dirFileIds_.find(dir); cached != dirFileIds_.end()) {
      id = cached->second;
    } else {
      auto found = GetParentID(secondary_, path, rootId_, pathFileIds_);
      if (!found) {
        util::Logf("Unable to fetch parentid for file %s", path);
        return;
      }
      id = *found;
    }
    ProcessedCount.fetch_add(1);
    db::FileDB().Add(id, dir);
    dirFileIds_[dir] = id;
  }

  void Descend(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {  // an unreadable subtree fails the action
      util::Logln(base::Error::FromErrno(errno, "opendir", dir));
      Fail();
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, false);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    Progress::Instance().Folder();
    for (auto& [name, is_dir] : entries) {
      const std::string path = dir + "/" + name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) {  // vanished or not examinable: reported, walk goes on
        util::Logln(base::Error::FromErrno(errno, "lstat", path));
        Fail();
        continue;
      }
      if (!S_ISDIR(st.st_mode)) Progress::Instance().File();
      Visit(path, S_ISDIR(st.st_mode));
    }
  }

  std::string secondary_;
  std::string rootId_;
  // Directory path to folder id: of a directory holding a reported file, and of each directory
  // resolved through the journal on the way to one.
  std::map<std::string, std::string> dirFileIds_;
  std::map<std::string, std::string> pathFileIds_;
};

}  // namespace

void VerifyPrimary::Execute(std::span<const std::any>) {
  (void)primaryDirSet(DirPath, FileID);
  Progress::Instance().File();
  Wg.Done();
}

base::Error primaryDirSet(const std::string& directory, const std::string& folderId) {
  util::Logln("Checking for directory", directory);
  struct stat st{};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      util::Logln("Error: Directory path missing in primary ", directory);
      return {};
    }
    base::Error err = base::Error::FromErrno(errno, "lstat", directory);
    util::Logln("Error", err);
    return err;
  }
  if (!S_ISDIR(st.st_mode)) {  // a file or a link in the directory's place is left alone
    base::Error err = base::Error::New(base::Sprintf("%s is not a directory", directory));
    util::Logln("Error", err);
    return err;
  }
  shared::TimeStampPair times{};
  if (base::Error err = shared::GetFileTimeStamps(directory, times)) {
    util::Logln("Error getting time stamps for file ", directory, err);
    return err;
  }
  struct Restore {
    const std::string& path;
    const shared::TimeStampPair& times;
    ~Restore() { (void)shared::SetFileTimeStamps(path, times); }
  } restore{directory, times};
  if (auto size = volfmt::XattrSize(directory, volfmt::CbvSigXattr); size && *size > 0) return {};
  const std::string sig = volfmt::EncodeDirCbvSig(folderId);
  if (::lsetxattr(directory.c_str(), volfmt::CbvSigXattr, sig.data(), sig.size(), 0) != 0) {
    const int errnum = errno;
    util::LogLine(base::Sprintf("setxattr for \"%s\" failed for directory %s , error = %d\n", volfmt::CbvSigXattr,
                                directory, errnum));
    return volfmt::ErrnoError(errnum);
  }
  util::Logln("Recovered .cbvsig for directory", directory);
  ProcessedCount.fetch_add(1);
  return {};
}

int processPrimary(const std::string& folderId, const std::string& relativePath, const std::string& primaryPath,
                   pool::WorkerPool& pool, base::WaitGroup& waitCounter, std::int64_t sleepMs, double loadLimit) {
  monitorLoadAvg(loadLimit);
  const std::string path = relativePath.empty() ? primaryPath : primaryPath + "/" + relativePath;
  internal::Pause(sleepMs);
  waitCounter.Add(1);
  if (pool.AddTask(std::make_shared<VerifyPrimary>(folderId, path, waitCounter))) {
    waitCounter.Done();
    Fail();
    return 1;
  }
  Progress::Instance().Folder();
  int status = 0;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    auto read = db::Instance().GetAllChildFoldersByParentId(folderId, offset);
    if (!read) {
      util::Logln(read.error());
      Fail();
      return 1;
    }
    const db::Page& page = *read;
    if (page.skipped > 0) {  // logged by the accessor; the other child folders are walked
      FailedCount.fetch_add(page.skipped);
      status = 1;
    }
    if (!page.hasRows) break;
    for (const model::MetadataInfo& child : page.list) {
      if (!ValidEntryName(child.Name)) {
        util::Logf("Refused journal entry %q (%s) of folder %s: not a plain name", child.Name, child.FileID, folderId);
        Fail();
        status = 1;
        continue;
      }
      const std::string relative = relativePath.empty() ? child.Name : relativePath + "/" + child.Name;
      if (processPrimary(child.FileID, relative, primaryPath, pool, waitCounter, sleepMs, loadLimit) != 0) status = 1;
    }
  }
  return status;
}

int VerifyPrimaryVol(const model::Config& config) {
  Setup s;
  s.config = config;
  s.primary = internal::MountPath(config.VolumeName);
  if (s.primary.empty()) {
    util::Logf("Failed to fetch the Mount Path for the Volume: %v", config.VolumeName);
    return 1;
  }
  if (!internal::OpenDatabase(s)) return 1;
  auto root = internal::RootFolderId(config, false);
  if (!root) return 1;
  if (db::Instance().FixVolName(*root, config.VolumeName)) return 1;
  internal::ApplyDefaults(s.config);
  const model::OptionSettings& o = s.config.Options;
  util::Logf("Parameters set for this run {RestoreLostFiles:%v LoadAvg:%v Sleep:%v Workers:%v} ", o.RestoreLostFiles,
             o.LoadAvg, o.Sleep, o.Workers);
  pool::WorkerPool workers(static_cast<int>(o.Workers));
  if (!internal::StartPool(workers, "Verify-Primary")) return 1;
  base::WaitGroup wg;
  const int status = processPrimary(*root, "", s.primary, workers, wg, o.Sleep, o.LoadAvg);
  wg.Wait();
  workers.Stop();
  Progress::Instance().Finish();
  return status;
}

bool IsSplFile(const std::string& path) {
  for (const char* s : {".DS_Store", "/._VELMARK", "/._DUPLICATE_FILES", "/.scaninfo", "/.cbvsig", "~QFJINFO.8-P"})
    if (path.find(s) != std::string::npos) return true;
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 13, "system.posix_") == 0;
}

base::Result<std::string> GetParentID(const std::string& secondaryPath, const std::string& filePath,
                                      const std::string& rootId, std::map<std::string, std::string>& pathCache) {
  if (filePath == secondaryPath) return rootId;
  std::string rest = filePath;
  if (auto at = rest.find(secondaryPath); at != std::string::npos) rest.erase(at, secondaryPath.size());
  rest = internal::TrimSlashes(rest);
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) list += (i ? " " : "") + parts[i];
  util::Logf("FileArr : %+v ", list + "]");

  std::string parent = rootId;
  std::string base = secondaryPath;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    const bool last = i + 1 == parts.size();
    if (!last) {
      const std::string path = base + "/" + name;
      util::Logln("Checking appended path ", path);
      if (auto cached = pathCache.find(path); cached != pathCache.end()) {
        util::Logf("Fileid for %s from map %s", path, cached->second);
        parent = cached->second;
        base = path;
        continue;
      }
    }
    auto id = db::Instance().FindFileid(parent, last ? 1 : 0, name);
    if (!id) {
      util::Logln("Error ", id.error());
      return base::Fail(id.error());
    }
    if (id->empty()) {
      util::Logf("Unable to find file for name %s with parentid %s ", name, parent);
      return base::Fail("Unable to find parentid");
    }
    if (last) return parent;
    const std::string path = base + "/" + name;
    util::Logf("Fileid for %s from db is %s ", path, *id);
    pathCache[path] = *id;
    parent = *id;
    base = path;
  }
  return parent;
}

int FileWalkAttrib(const model::Config& config, const std::string& directory) {
  Setup s;
  s.config = config;
  s.secondary = internal::SecondaryMountPath(config.VolumeName);
  if (s.secondary.empty() || !internal::OpenDatabase(s)) return 1;
  auto root = internal::RootFolderId(config, true);
  if (!root) return 1;
  const std::string line = base::Sprintln("\nSecondary Volume", s.secondary) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);

  std::string start = directory.empty() ? s.secondary : directory;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  if (!PathUnder(s.secondary, start) || HasDotDot(start)) {
    const std::string message =
        base::Sprintf("Directory Path %s is not part of the given Volume %s ", start, s.secondary);
    std::fwrite(message.data(), 1, message.size(), stdout);
    return 1;
  }
  struct stat st{};
  if (::lstat(start.c_str(), &st) != 0) {
    util::Logln(base::Error::FromErrno(errno, "lstat", start));
    return 1;
  }
  const std::uint64_t failed_before = FailedCount.load();
  SignatureWalk(s.secondary, *root).Visit(start, S_ISDIR(st.st_mode));
  Progress::Instance().Finish();
  return FailedCount.load() == failed_before ? 0 : 1;
}

}  // namespace processors

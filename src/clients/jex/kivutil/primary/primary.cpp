/*
 * Two actions over a volume and its journal database. VerifyPrimaryVol walks the journal's folder
 * tree from the root id, page by page, and queues a VerifyPrimary task for each folder on a worker
 * pool. Each task opens the matching directory on the primary mount and writes its directory
 * .cbvsig attribute when it has none. FileWalkAttrib walks the secondary mount, or a single file
 * there, in name order and reports each file without a .cbvsig with its folder id, which
 * GetParentID resolves through the journal. Both count findings and failures in an ActionRun,
 * which turns them into the Summary.
 */
#include "clients/jex/kivutil/primary/primary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/secondary/engine.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "clients/jex/kivutil/stub/stub.h"
#include "clients/jex/kivutil/walk/folder.h"
#include "clients/jex/kivutil/walk/setup.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/stub_temp.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace processors {
namespace {

using internal::Setup;

constexpr std::int64_t kPageSize = 1000;

// The signature walk: the entries of each directory in byte-wise order of their names,
// depth-first, pre-order, each folder opened below the one before it and never through a
// symbolic link.
class SignatureWalk {
 public:
  SignatureWalk(ActionRun& run, std::string secondary, std::string rootId)
      : run_(run), secondary_(std::move(secondary)), rootId_(std::move(rootId)) {}

  void VisitFolder(const Folder& folder) {
    if (!IsSplFile(folder.path())) util::Logln("Directory found in secondary", folder.path());
    Descend(folder);
  }
  // The file `name` of `folder` that the walk starts at.
  void VisitFile(const Folder& folder, const std::string& name) {
    // Special files and the volume's temporaries are never reported; a file that cannot be
    // examined counts as a failure of the run.
    const std::string path = folder.PathOf(name);
    if (IsSplFile(path) || volfmt::IsVolumeTemporaryAt(folder.fd(), name)) return;
    struct stat st{};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      util::Logln(base::Error::FromErrno(errno, "lstat", path));
      run_.Failed();
      return;
    }
    if (!Signed(folder, name, st)) Unsigned(path);
  }

 private:
  // Reports the folder of the file at path, which has no .cbvsig.
  void Unsigned(const std::string& path) {
    util::Logln(".cbvsig missing for file", path);
    // The folder is the text before the last slash: /sec/a/b.txt gives /sec/a, whose id is looked
    // up once and then taken from dirFileIds_.
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string id;
    if (auto cached = dirFileIds_.find(dir); cached != dirFileIds_.end()) {
      id = cached->second;
    } else {
      auto found = GetParentID(run_.db, secondary_, path, rootId_, pathFileIds_);
      // An id that cannot be resolved is logged but neither counted as found nor reported.
      if (!found) {
        util::Logf("Unable to fetch parentid for file %s", path);
        return;
      }
      id = *found;
    }
    run_.Found();
    run_.report.Add(id, dir);
    dirFileIds_[dir] = id;
  }

  // Whether the entry `name` of `folder`, examined as `st`, carries a .cbvsig: a regular file
  // is read through its own descriptor, anything else without following a link.
  bool Signed(const Folder& folder, const std::string& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
      auto size = volfmt::XattrSize(folder.PathOf(name), volfmt::CbvSigXattr);
      // An attribute of size zero counts as missing, just as a failed size query does.
      return size && *size > 0;
    }
    auto fd = OpenExamined(folder, name, IdentityOf(st));
    // A regular file that cannot be opened is taken as unsigned and reported.
    if (!fd) return false;
    auto value = volfmt::ReadXattr(fd->get(), volfmt::CbvSigXattr);
    return value && !value->empty();
  }

  void Descend(const Folder& folder) {
    // A new descriptor for the open folder itself is needed because fdopendir takes it over and
    // closedir closes it, while the folder's own descriptor must stay open for the fstatat and
    // Child calls below.
    const int own = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = own < 0 ? nullptr : ::fdopendir(own);
    if (!d) {  // an unreadable subtree fails the action
      util::Logln(base::Error::FromErrno(errno, "opendir", folder.path()));
      if (own >= 0) ::close(own);
      run_.Failed();
      return;
    }
    std::vector<std::string> names;
    // All names are read and the stream closed before anything is visited, so only the chain of
    // open Folders is held during recursion.
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(name);
    }
    ::closedir(d);
    // std::string compares byte by byte, so the order depends neither on readdir nor on the
    // locale.
    std::sort(names.begin(), names.end());
    run_.progress.Folder();
    for (const std::string& name : names) {
      const std::string path = folder.PathOf(name);
      struct stat st{};
      if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {  // vanished or not examinable: reported, walk goes on
        util::Logln(base::Error::FromErrno(errno, "lstat", path));
        run_.Failed();
        continue;
      }
      if (!S_ISDIR(st.st_mode)) {
        run_.progress.File();
        if (volfmt::IsVolumeTemporaryAt(folder.fd(), name)) continue;  // its maker's, never a stub
        if (!IsSplFile(path) && !Signed(folder, name, st)) Unsigned(path);
        continue;
      }
      auto child = folder.Child(name);
      if (!child) {  // swapped for a link or gone since it was examined
        util::Logln(child.error());
        run_.Failed();
        continue;
      }
      VisitFolder(*child);
    }
  }

  ActionRun& run_;
  std::string secondary_;
  std::string rootId_;
  // Directory path to folder id: of a directory holding a reported file, and of each directory
  // resolved through the journal on the way to one.
  std::map<std::string, std::string> dirFileIds_;
  // GetParentID fills this with the id of each intermediate directory it resolves, keyed by full
  // path, so later lookups in the same subtree skip the database.
  std::map<std::string, std::string> pathFileIds_;
};

}  // namespace

// The error is dropped because primaryDirSet logs its own; progress and Done run on every path,
// balancing the Add(1) made before the task was queued.
void VerifyPrimary::Execute(std::span<const std::any>) {
  (void)primaryDirSet(Run, PrimaryPath, RelativePath, FileID);
  Run.progress.File();
  Wg.Done();
}

base::Error primaryDirSet(ActionRun& run, const std::string& primaryPath, const std::string& relativePath,
                          const std::string& folderId) {
  const std::string directory = relativePath.empty() ? primaryPath : primaryPath + "/" + relativePath;
  util::Logln("Checking for directory", directory);
  auto folder = Folder::Open(primaryPath, relativePath);
  if (!folder) {
    // A directory missing from the primary is logged and is not an error, so the action goes on.
    if (folder.error().Is(base::ErrorCode::kNotFound)) {
      util::Logln("Error: Directory path missing in primary ", directory);
      return {};
    }
    util::Logln("Error", folder.error());  // a file or a link in the directory's place is left alone
    return folder.error();
  }
  const int fd = folder->fd();
  struct stat st{};
  // The times are taken before any change so that Restore can put them back.
  if (::fstat(fd, &st) != 0) {
    base::Error err = base::Error::FromErrno(errno, "lstat", directory);
    util::Logln("Error", err);
    return err;
  }
  // Every change below lands on the directory opened, whatever its name holds by then; its
  // times are put back as they were when it was opened.
  struct Restore {
    int fd;
    struct timespec times[2];
    ~Restore() { (void)::futimens(fd, times); }
  };
  // An existing non-empty signature is left alone and the directory's times are never touched; a
  // failed read falls through to writing one.
  if (auto sig = volfmt::ReadXattr(fd, volfmt::CbvSigXattr); sig && !sig->empty()) return {};
  BeforeStep("sign", directory);
  // Made after the check, its destructor restores the times on every return below, the failed
  // write included.
  const Restore restore{fd, {st.st_atim, st.st_mtim}};
  const std::string sig = volfmt::EncodeDirCbvSig(folderId);
  if (::fsetxattr(fd, volfmt::CbvSigXattr, sig.data(), sig.size(), 0) != 0) {
    const int errnum = errno;
    util::LogLine(base::Sprintf("setxattr for \"%s\" failed for directory %s , error = %d\n", volfmt::CbvSigXattr,
                                directory, errnum));
    return volfmt::ErrnoError(errnum);
  }
  util::Logln("Recovered .cbvsig for directory", directory);
  run.Found();
  return {};
}

base::Error processPrimary(ActionRun& run, const std::string& folderId, const std::string& relativePath,
                           const std::string& primaryPath, pool::WorkerPool& pool, base::WaitGroup& waitCounter,
                           std::int64_t sleepMs, double loadLimit) {
  run.throttle.Wait(loadLimit);
  // The directory itself is examined by its task; the folders above it must not lead elsewhere.
  const std::size_t last = relativePath.rfind('/');
  // Only the folders above this one are checked: for "a/b/c" that is "a/b", and for a top-level
  // folder or the root it is the empty path.
  if (base::Error err = internal::LinkOnTheWay(primaryPath, last == std::string::npos ? "" : relativePath.substr(0, last))) {
    util::LogLine(err.Text());
    run.Failed();
    return err;
  }
  internal::Pause(sleepMs);
  // The count is raised before the task can run and call Done, so Wait cannot return early; a
  // refused task takes it back.
  waitCounter.Add(1);
  if (base::Error err = pool.AddTask(std::make_shared<VerifyPrimary>(run, folderId, primaryPath, relativePath, waitCounter))) {
    waitCounter.Done();
    run.Failed();
    return err;
  }
  run.progress.Folder();
  base::Error first;
  // Only the first error is returned; later ones are logged and counted in the run.
  auto keep = [&](base::Error err) {
    if (!first) first = std::move(err);
  };
  // Pages are read at offsets 0, 1000, 2000 and so on until one has no rows; a failed read ends
  // this folder at once, with earlier children already queued.
  for (std::int64_t offset = 0;; offset += kPageSize) {
    auto read = run.db.GetAllChildFoldersByParentId(folderId, offset);
    if (!read) {
      util::Logln(read.error());
      run.Failed();
      return read.error();
    }
    const db::Page& page = *read;
    if (page.skipped > 0) {  // logged by the accessor; the other child folders are walked
      run.Failed(page.skipped);
      keep(base::Error::New(base::Sprintf("%d row(s) of folder %s skipped", page.skipped, folderId)));
    }
    // Skipped rows are counted before this check, so they are not lost on the last, empty page.
    if (!page.hasRows) break;
    for (const model::MetadataInfo& child : page.list) {
      // A refused name is counted as a failure, and its subtree is not walked.
      if (!ValidEntryName(child.Name)) {
        base::Error err = base::Error::WithCode(
            base::ErrorCode::kInvalidInput,
            base::Sprintf("Refused journal entry %q (%s) of folder %s: not a plain name", child.Name, child.FileID,
                          folderId));
        util::LogLine(err.Text());
        run.Failed();
        keep(std::move(err));
        continue;
      }
      const std::string relative = relativePath.empty() ? child.Name : relativePath + "/" + child.Name;
      keep(processPrimary(run, child.FileID, relative, primaryPath, pool, waitCounter, sleepMs, loadLimit));
    }
  }
  return first;
}

namespace {

base::Error RecoverPrimary(ActionRun& run, const model::Config& config) {
  Setup s(run);
  s.config = config;
  auto primary = internal::MountPath(config.VolumeName);
  if (!primary) {
    util::Logf("Failed to fetch the Mount Path for the Volume: %v", config.VolumeName);
    return internal::Because("Failed to fetch the Mount Path for the Volume: " + config.VolumeName, primary.error());
  }
  s.primary = *primary;
  if (base::Error err = internal::OpenDatabase(s)) return err;
  auto root = internal::RootFolderId(run.db, config, false);
  if (!root) return root.error();
  if (base::Error err = run.db.FixVolName(*root, config.VolumeName)) return err;
  internal::ApplyDefaults(s.config);
  const model::OptionSettings& o = s.config.Options;
  util::Logf("Parameters set for this run {RestoreLostFiles:%v LoadAvg:%v Sleep:%v Workers:%v} ", o.RestoreLostFiles,
             o.LoadAvg, o.Sleep, o.Workers);
  pool::WorkerPool workers(static_cast<int>(o.Workers));
  if (base::Error err = internal::StartPool(workers, "Verify-Primary")) return err;
  base::WaitGroup wg;
  base::Error err = processPrimary(run, *root, "", s.primary, workers, wg, o.Sleep, o.LoadAvg);
  // All queued tasks finish before the pool stops, and the walk's first error is returned only
  // after them.
  wg.Wait();
  workers.Stop();
  run.progress.Finish();
  return err;
}

base::Error SignatureWalkOf(ActionRun& run, const model::Config& config, const std::string& directory) {
  Setup s(run);
  s.config = config;
  auto secondary = internal::SecondaryMountPath(config.VolumeName);
  if (!secondary) return secondary.error();
  s.secondary = *secondary;
  if (base::Error err = internal::OpenDatabase(s)) return err;
  auto root = internal::RootFolderId(run.db, config, true);
  if (!root) return root.error();
  run.console.Out(base::Sprintln("\nSecondary Volume", s.secondary) + "\n");

  // Trailing slashes are dropped but a lone "/" is kept: "/sec/a/" becomes "/sec/a".
  std::string start = directory.empty() ? s.secondary : directory;
  while (start.size() > 1 && start.back() == '/') start.pop_back();
  if (!PathUnder(s.secondary, start) || HasDotDot(start)) {
    base::Error err = base::Error::WithCode(
        base::ErrorCode::kInvalidInput,
        base::Sprintf("Directory Path %s is not part of the given Volume %s ", start, s.secondary));
    run.console.Out(err.Text());
    return err;
  }
  SignatureWalk walk(run, s.secondary, *root);
  // The start relative to the mount, with slashes trimmed: /sec and /sec/a/b give "a/b", and the
  // mount itself gives "".
  const std::string relative = start.size() > s.secondary.size() ? internal::TrimSlashes(start.substr(s.secondary.size())) : "";
  auto folder = Folder::Open(s.secondary, relative);
  if (folder) {
    walk.VisitFolder(*folder);
  } else if (!folder.error().Is(base::ErrorCode::kInvalidInput) || relative.empty()) {
    util::Logln(folder.error());
    return folder.error();
  } else {  // a file (or a link, never followed), or a way through a link
    const std::size_t slash = relative.rfind('/');
    // The file is examined through its parent folder: for "a/b/f" that is the folder "a/b", and
    // for "f" the mount.
    auto parent = Folder::Open(s.secondary, slash == std::string::npos ? "" : relative.substr(0, slash));
    if (!parent) {
      util::Logln(parent.error());
      return parent.error();
    }
    walk.VisitFile(*parent, slash == std::string::npos ? relative : relative.substr(slash + 1));
  }
  run.progress.Finish();
  return {};  // the walk's failures are counted in the run, which fails with them
}

}  // namespace

Summary VerifyPrimaryVol(const Console& console, const model::Config& config) {
  ActionRun run(console);
  return run.Finish(RecoverPrimary(run, config));
}

// A match anywhere in the path counts, so every entry below a matching component is special too.
// The final component is also special when it starts with "system.posix_", whose 13 characters the
// compare covers.
bool IsSplFile(const std::string& path) {
  for (const char* s : {".DS_Store", "/._VELMARK", "/._DUPLICATE_FILES", "/.scaninfo", "/.cbvsig", "~QFJINFO.8-P"})
    if (path.find(s) != std::string::npos) return true;
  const std::size_t slash = path.rfind('/');
  return path.compare(slash == std::string::npos ? 0 : slash + 1, 13, "system.posix_") == 0;
}

base::Result<std::string> GetParentID(db::sqlDb& db, const std::string& secondaryPath, const std::string& filePath,
                                      const std::string& rootId, std::map<std::string, std::string>& pathCache) {
  if (filePath == secondaryPath) return rootId;
  std::string rest = filePath;
  // The first occurrence of the mount path is removed and slashes are trimmed: /sec/a/b/f.txt with
  // /sec gives the parts a, b and f.txt.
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
    auto id = db.FindFileid(parent, last ? 1 : 0, name);
    if (!id) {
      util::Logln("Error ", id.error());
      return base::Fail(id.error());
    }
    // An empty id means the name was not found under `parent`, and it fails the lookup like a
    // database error does.
    if (id->empty()) {
      util::Logf("Unable to find file for name %s with parentid %s ", name, parent);
      return base::Fail("Unable to find parentid");
    }
    // The result is the id of the folder holding the last name, not that name's own id: for a, b,
    // f.txt it is the id found for b.
    if (last) return parent;
    const std::string path = base + "/" + name;
    util::Logf("Fileid for %s from db is %s ", path, *id);
    pathCache[path] = *id;
    parent = *id;
    base = path;
  }
  return parent;
}

Summary FileWalkAttrib(const Console& console, const model::Config& config, const std::string& directory) {
  ActionRun run(console);
  return run.Finish(SignatureWalkOf(run, config, directory));
}

}  // namespace processors

#include "clients/jex/kivutil/secondary/engine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/store/sqldb.h"
#include "clients/jex/kivutil/stub/stub.h"
#include "clients/jex/kivutil/walk/setup.h"
#include "clients/jex/volfmt/cbvsig.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace processors {
namespace {

using internal::ApplyDefaults;
using internal::Because;
using internal::MountPath;
using internal::OpenDatabase;
using internal::Pause;
using internal::SecondaryMountPath;
using internal::Setup;
using internal::TrimSlashes;

constexpr std::int64_t kPageSize = 1000;

// Keeps the first failure of a walk.
void Keep(base::Error& first, base::Error err) {
  if (!first) first = std::move(err);
}

// The part of path after prefix and one more character, slashes trimmed.
std::string RelativeAfter(const std::string& prefix, const std::string& path) {
  if (path.size() <= prefix.size()) return "";
  return TrimSlashes(std::string_view(path).substr(prefix.size() + 1));
}

// Set-up steps 2 to 6: mount paths, password, database. Logs why it failed.
base::Error Prepare(const model::Config& config, Setup& s) {
  s.config = config;
  const std::string& volume = config.VolumeName;
  auto primary = MountPath(volume);
  if (!primary) {
    util::Logf("Failed to fetch the Mount Path for the Volume: %v", volume);
    return Because("Failed to fetch the Mount Path for the Volume: " + volume, primary.error());
  }
  s.primary = *primary;
  auto secondary = SecondaryMountPath(volume);
  if (!secondary) return secondary.error();
  s.secondary = *secondary;
  if (base::Error err = OpenDatabase(s)) return err;
  ApplyDefaults(s.config);
  return {};
}

// The pool, the walks and the wait; `walks` runs them and returns their first failure.
base::Error RunWalks(Setup& s, const char* pool_name, bool repair, bool recursive, bool kivcheck,
                     const std::function<base::Error(const WalkParams&)>& walks) {
  base::WaitGroup wg;
  pool::WorkerPool workers(static_cast<int>(s.config.Options.Workers));
  if (base::Error err = internal::StartPool(workers, pool_name)) return err;
  const model::OptionSettings& o = s.config.Options;
  util::Logf("Parameters set for this run {RestoreLostFiles:%v LoadAvg:%v Sleep:%v Workers:%v} ", o.RestoreLostFiles,
             o.LoadAvg, o.Sleep, o.Workers);
  WalkParams p;
  p.run = &s.run;
  p.primaryPath = s.primary;
  p.secondaryPath = s.secondary;
  p.repair = repair;
  p.loadLimit = s.config.Options.LoadAvg;
  p.recursive = recursive;
  p.restoreLost = s.config.Options.RestoreLostFiles == "yes";
  p.waitCounter = &wg;
  p.kivcheck = kivcheck;
  p.sleepMs = s.config.Options.Sleep;
  p.pool = &workers;
  std::optional<base::Result<std::string>> root;  // looked up once, when first needed
  p.volumeRoot = [&]() -> const base::Result<std::string>& {
    if (!root) root = internal::RootFolderId(s.run.db, s.config, false);
    return *root;
  };
  base::Error err = walks(p);
  wg.Wait();
  workers.Stop();
  s.run.progress.Finish();
  return err;
}

// The report's entries, each folder before the folders below it (fewer path components
// first), so that a missing parent directory is restored before an entry below it is walked.
std::vector<std::pair<std::string, std::string>> EntriesParentsFirst(const volfmt::ReportStore& report) {
  const auto entries = report.Entries();
  std::vector<std::pair<std::string, std::string>> ordered(entries.begin(), entries.end());
  auto depth = [](std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::count(path.begin(), path.end(), '/');
  };
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto& a, const auto& b) { return depth(a.second) < depth(b.second); });
  return ordered;
}

base::Error WholeVolume(ActionRun& run, const model::Config& config, bool kivcheck, bool repair) {
  Setup s(run);
  if (base::Error err = Prepare(config, s)) return err;
  // Verify needs the agent's FDN; a repair without one finds the volume by its name.
  base::Result<std::string> root = internal::RootFolderId(run.db, config, !repair);
  if (!root) return root.error();
  util::Logf("Volume ID is %v", *root);
  return RunWalks(s, repair ? "GenerateSecDir" : "Verify-Dir", repair, true, kivcheck, [&](const WalkParams& p) {
    p.waitCounter->Add(1);
    return process("", *root, p);
  });
}

base::Error Directory(ActionRun& run, const model::Config& config, const std::string& directory, bool kivcheck,
                      bool repair) {
  Setup s(run);
  if (base::Error err = Prepare(config, s)) return err;
  auto id = getFileId(directory);
  if (!id) {
    if (repair) util::Logln(id.error());
    else util::Logln("Error getting fileid for volume", config.VolumeName, id.error());
    return id.error();
  }
  util::Logf("ID associated with the directory %v is %v", directory, *id);
  // The -d path names a directory of the primary; the walk works on its twin on the secondary.
  const std::string dir = directory.size() > 1 && directory.back() == '/' ? TrimSlashes(directory).insert(0, "/")
                                                                           : directory;
  if (!PathUnder(s.primary, dir) || HasDotDot(dir)) {
    base::Error err = base::Error::WithCode(
        base::ErrorCode::kInvalidInput, base::Sprintf("Directory %v is not a directory of the volume %v mounted at %v",
                                                      directory, config.VolumeName, s.primary));
    util::LogLine(err.Text());
    return err;
  }
  const std::string relative = RelativeAfter(s.primary, dir);
  return RunWalks(s, repair ? "GenerateSecDir" : "Verify-Dir", repair, true, kivcheck, [&](const WalkParams& p) {
    p.waitCounter->Add(1);
    return process(relative, *id, p);
  });
}

// The file id that the stub `name` of `folder` names in its .cbvsig (its first 16 bytes);
// empty when it names none or is not a regular file.
std::string StubFileId(const Folder& folder, const std::string& name) {
  struct stat st{};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return "";
  auto fd = OpenExamined(folder, name, IdentityOf(st));
  if (!fd) return "";
  auto sig = volfmt::ReadXattr(fd->get(), volfmt::CbvSigXattr);
  if (!sig || sig->size() < 16) return "";
  return shared::UUID::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(sig->data()), 16)).String();
}

// The folder id that the directory at path names in its signature; empty when it names none.
std::string DirectoryFolderId(const std::string& path) {
  auto id = volfmt::GetFileIdFromCbvsig(path);
  return id ? *id : "";
}

// Keeps one of the rows (one folder's file rows, or its folder rows) per name, in their order,
// so that no two tasks, and no two walks, work on one path. Of rows that share a name the one
// kept is the row whose id the signature on the volume names (namedId: a stub's .cbvsig, a
// primary directory's signature), else the live row: the newest by the journal's time, as
// FindFileid gives it. Rows with one id are versions of one entry and must agree. A name
// whose row cannot be chosen is left out, logged and counted as a failure (the first is
// returned).
base::Error ChooseRows(ActionRun& run, std::vector<model::MetadataInfo>& rows, const std::string& folderId, int isFile,
                       const std::function<std::string(const std::string& name)>& namedId) {
  std::map<std::string, std::vector<std::size_t>> byName;
  for (std::size_t i = 0; i < rows.size(); ++i) byName[rows[i].Name].push_back(i);
  std::vector<bool> keep(rows.size(), true);
  base::Error first;
  for (const auto& [name, group] : byName) {
    if (group.size() < 2) continue;
    std::string ids;
    for (std::size_t i : group) {
      keep[i] = false;
      ids += (ids.empty() ? "" : " ") + rows[i].FileID;
    }
    auto rowsOf = [&](const std::string& id) {
      std::vector<std::size_t> out;
      for (std::size_t i : group)
        if (base::EqualFoldAscii(rows[i].FileID, id)) out.push_back(i);
      return out;
    };
    const char* rule = "named by its signature";
    std::vector<std::size_t> chosen;
    if (const std::string named = namedId(name); !named.empty()) chosen = rowsOf(named);
    if (chosen.empty()) {
      rule = "the newest";
      auto newest = run.db.FindFileid(folderId, isFile, name);
      if (!newest) util::Logln(newest.error());
      else chosen = rowsOf(*newest);
    }
    const bool agree = !chosen.empty() && std::all_of(chosen.begin(), chosen.end(), [&](std::size_t i) {
      return rows[i].Metadata == rows[chosen.front()].Metadata;
    });
    if (!agree) {
      base::Error err = base::Error::New(
          base::Sprintf("Journal entries [%s] of folder %s share the name %q and none of them can be chosen; left as they are",
                        ids, folderId, name));
      util::LogLine(err.Text());
      run.Failed();
      Keep(first, std::move(err));
      continue;
    }
    keep[chosen.front()] = true;
    util::Logf("Journal entries [%s] of folder %s share the name %q; %s, %s, is used", ids, folderId, name,
               rows[chosen.front()].FileID, rule);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!keep[i]) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return first;
}

// Nil when the journal's folder at relativePath below the volume's root is folderId; the
// logged reason otherwise. A directory named from outside the journal (the -d path, a report
// entry) is restored only for the folder it stands for, never as a second copy of a folder
// that lives elsewhere.
base::Error JournalPlaces(const std::string& relativePath, const std::string& folderId, const WalkParams& p) {
  const base::Result<std::string>* root = p.volumeRoot ? &p.volumeRoot() : nullptr;
  if (!root || !*root) {
    base::Error err = base::Error::WithCode(
        base::ErrorCode::kNotFound, base::Sprintf("Directory %s/%s is left out: the volume's root folder is not known",
                                                  p.secondaryPath, relativePath));
    util::LogLine(err.Text());
    return err;
  }
  std::string at = **root;
  for (std::size_t start = 0; start < relativePath.size() && !at.empty();) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    auto next = p.run->db.FindFileid(at, 0, relativePath.substr(start, end - start));
    if (!next) {
      util::Logln(next.error());
      return next.error();
    }
    at = *next;
    start = end + 1;
  }
  if (base::EqualFoldAscii(at, folderId)) return {};
  base::Error err = base::Error::WithCode(
      base::ErrorCode::kInvalidInput,
      base::Sprintf("Directory %s/%s is left out: folder %s of the journal is not at that path (%s is)",
                    p.secondaryPath, relativePath, folderId, at.empty() ? std::string("none") : at));
  util::LogLine(err.Text());
  return err;
}

base::Error Walk(const std::string& relativePath, const std::string& folderId, const WalkParams& p,
                 bool placedByJournal);

}  // namespace

void FileProcess::Execute(std::span<const std::any>) {
  processFiles(run_, volumeId_, folderInSecondary_, directoryPathInPrimary_, metadataInfo_, fixIfBroken_,
               restoreLostFiles_, kivCheck_);
  run_.progress.File();
  fileWg_.Done();
}

bool PathUnder(const std::string& root, const std::string& path) {
  if (path == root) return true;
  const std::string with_slash = root.ends_with('/') ? root : root + "/";
  return path.starts_with(with_slash);
}

bool HasDotDot(const std::string& path) {
  std::size_t start = 0;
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
  auto id = volfmt::GetFileIdFromCbvsig(path);
  if (id && id->empty()) return base::Fail(base::Sprintf("No fileid in the directory signature of %s", path));
  return id;
}

base::Error process(const std::string& relativePath, const std::string& folderId, const WalkParams& p) {
  return Walk(relativePath, folderId, p, false);
}

namespace {

// process, told whether relativePath was built from the journal's own names (a subfolder of
// a walk) or came from outside it (the walk's start).
base::Error Walk(const std::string& relativePath, const std::string& folderId, const WalkParams& p,
                 bool placedByJournal) {
  struct Done {
    base::WaitGroup* wg;
    ~Done() { wg->Done(); }
  } done{p.waitCounter};
  ActionRun& run = *p.run;
  if (!p.repair && run.report.Contains(folderId)) return {};

  base::Error first;
  auto failed = [&](base::Error err) {
    run.Failed();
    Keep(first, std::move(err));
  };
  std::string directory = p.secondaryPath;
  if (!relativePath.empty()) {
    run.throttle.Wait(p.loadLimit);
    directory = p.secondaryPath + "/" + relativePath;
  }
  // The folder is opened one folder at a time from the volume's root, none through a link; its
  // files are reached through it only.
  base::Result<Folder> folder = Folder::Open(p.secondaryPath, relativePath);
  if (!folder && (relativePath.empty() || !folder.error().Is(base::ErrorCode::kNotFound))) {
    util::LogLine(folder.error().Text());
    run.Failed();
    return folder.error();
  }
  if (!relativePath.empty() && !folder) {
    util::Logln("Directory not found in CBV", directory);
    if (!p.restoreLost) return {};
    if (!placedByJournal) {
      if (base::Error err = JournalPlaces(relativePath, folderId, p)) {
        run.Failed();
        return err;
      }
    }
    if (!p.repair) {  // reported like a missing stub: its whole folder is to be restored
      run.Found();
      run.report.Add(folderId, directory + "/");
      return {};
    }
    const std::size_t slash = relativePath.rfind('/');
    const std::string name = slash == std::string::npos ? relativePath : relativePath.substr(slash + 1);
    auto parent = Folder::Open(p.secondaryPath, slash == std::string::npos ? "" : relativePath.substr(0, slash));
    if (parent && ::mkdirat(parent->fd(), name.c_str(), 0777) == 0) folder = parent->Child(name);
    else if (parent) folder = base::Fail(base::Error::FromErrno(errno, "mkdir", directory));
    else folder = base::Fail(parent.error());
    if (!folder) {
      util::Logln(folder.error());
      run.Failed();
      return folder.error();
    }
    util::Logln("Restored directory", directory);
  } else if (!relativePath.empty()) {
    util::Logln("Directory found in CBV", directory);
  }

  // Every row of the folder is read before any is handed out: a row is chosen against all the
  // rows of its name (ChooseRows).
  std::vector<model::MetadataInfo> files, subfolders;
  bool listed = true;
  for (std::int64_t offset = 0;; offset += kPageSize) {
    auto read = run.db.GetAllByParentId(folderId, offset);
    if (!read) {
      util::Logln(read.error());
      failed(read.error());
      listed = false;
      break;
    }
    db::Page& page = *read;
    if (page.skipped > 0) {  // logged by the accessor; the rest of the folder goes on
      run.Failed(page.skipped);
      Keep(first, base::Error::New(base::Sprintf("%d row(s) of folder %s skipped", page.skipped, folderId)));
    }
    if (!page.hasRows) break;
    for (model::MetadataInfo& row : page.list) {
      if (!ValidEntryName(row.Name)) {
        base::Error err = base::Error::WithCode(
            base::ErrorCode::kInvalidInput,
            base::Sprintf("Refused journal entry %q (%s) of folder %s: not a plain name", row.Name, row.FileID,
                          folderId));
        util::LogLine(err.Text());
        failed(std::move(err));
        continue;
      }
      if (row.IsFile == 0) {
        // A one-level walk leaves subfolders alone: a folder is never treated as a stub.
        if (p.recursive) subfolders.push_back(std::move(row));
        continue;
      }
      files.push_back(std::move(row));
    }
  }
  if (!listed) {  // a row cannot be chosen against rows that were never read
    util::Logf("Folder %s is left as it is: its listing is incomplete", directory);
    return first;
  }
  const std::string primaryDirectory = relativePath.empty() ? p.primaryPath : p.primaryPath + "/" + relativePath;
  if (p.repair) removeLeftovers(*folder);
  Keep(first, ChooseRows(run, files, folderId, 1, [&](const std::string& name) { return StubFileId(*folder, name); }));
  Keep(first, ChooseRows(run, subfolders, folderId, 0,
                         [&](const std::string& name) { return DirectoryFolderId(primaryDirectory + "/" + name); }));

  base::WaitGroup folderWg;
  for (model::MetadataInfo& row : files) {
    run.throttle.Wait(p.loadLimit);
    folderWg.Add(1);
    auto t = std::make_shared<FileProcess>(run, folderId, *folder, primaryDirectory, std::move(row), p.repair,
                                           p.restoreLost, folderWg, p.kivcheck);
    Pause(p.sleepMs);
    if (base::Error err = p.pool->AddTask(std::move(t))) {
      folderWg.Done();
      failed(std::move(err));
    }
  }
  folderWg.Wait();
  run.progress.Folder();

  for (const model::MetadataInfo& sub : subfolders) {
    p.waitCounter->Add(1);
    const std::string relative = relativePath.empty() ? sub.Name : relativePath + "/" + sub.Name;
    Keep(first, Walk(relative, sub.FileID, p, true));
  }
  return first;
}

}  // namespace

Summary GenerateKivSecondary(const Console& console, const model::Config& config, bool kivcheck) {
  ActionRun run(console);
  return run.Finish(WholeVolume(run, config, kivcheck, true));
}

Summary VerifyKivSecondary(const Console& console, const model::Config& config, bool kivcheck) {
  ActionRun run(console);
  return run.Finish(WholeVolume(run, config, kivcheck, false));
}

Summary GenerateKivSecondaryDirectory(const Console& console, const model::Config& config, const std::string& directory,
                                      bool kivcheck) {
  ActionRun run(console);
  return run.Finish(Directory(run, config, directory, kivcheck, true));
}

Summary VerifyKivSecondaryDirectory(const Console& console, const model::Config& config, const std::string& directory,
                                    bool kivcheck) {
  ActionRun run(console);
  return run.Finish(Directory(run, config, directory, kivcheck, false));
}

Summary RestoreFiles(const Console& console, const model::Config& config, const std::string& reportPath,
                     bool kivcheck) {
  ActionRun run(console);
  volfmt::ReportStore entries;
  if (base::Error err = entries.Load(reportPath)) {
    util::Logf("Failed to load metadata log file: %v", err);
    return run.Finish(internal::Because("Failed to load metadata log file", err));
  }
  if (!entries.HasValues()) {
    util::LogLine("Metadata log is empty.");
    return run.Finish({});
  }
  Setup s(run);
  if (base::Error err = Prepare(config, s)) return run.Finish(err);
  base::Error err = RunWalks(s, "Restore-File", true, false, kivcheck, [&](const WalkParams& p) {
    base::Error first;
    for (const auto& [folderId, path] : EntriesParentsFirst(entries)) {
      util::Logf("Volume ID is %v", folderId);
      util::Logf("Volume Path is %v", path);
      auto relative = ReportEntryRelativePath(s.secondary, path);
      if (!relative) {
        util::Logln(relative.error());
        run.Failed();
        Keep(first, relative.error());
        continue;
      }
      util::Logf("DirPath Path is %v", *relative);
      // Verify reports a folder whose directory is missing without looking below it, so
      // such a folder is restored whole; any other entry is repaired one level deep.
      WalkParams entry = p;
      const std::string dir = relative->empty() ? s.secondary : s.secondary + "/" + *relative;
      if (auto found = exists(dir); found && !*found) entry.recursive = true;
      p.waitCounter->Add(1);
      Keep(first, process(*relative, folderId, entry));
    }
    return first;
  });
  return run.Finish(std::move(err));
}

}  // namespace processors

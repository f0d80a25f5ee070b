#include "clients/jex/agents/flip/sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "clients/jex/agents/flip/copies.h"
#include "clients/jex/agents/flip/metadata.h"
#include "clients/jex/agents/flip/movefile.h"
#include "clients/jex/agents/flip/walks.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/queues.h"
#include "clients/jex/agents/migrate/stub.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"
#include "shared/policyrules/path_clean.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

namespace fs = std::filesystem;


std::string Join(const std::string& dir, const std::string& name) { return policyrules::Clean(dir + "/" + name); }

std::string TrimPrefix(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0 ? s.substr(prefix.size()) : s;
}

std::string ReplaceFirst(const std::string& s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  if (from.empty() || at == std::string::npos) return s;
  return s.substr(0, at) + to + s.substr(at + from.size());
}


// Nil when path itself exists (a link is not followed), else the error of its status.
base::Error Lstat(const std::string& path, struct stat* st = nullptr) {
  struct stat tmp {};
  if (::lstat(path.c_str(), st ? st : &tmp) == 0) return {};
  return base::Error::FromErrno(errno, "lstat", path);
}

// Whether the status of path says it does not exist.
bool Missing(const base::Error& status) { return status.Errno() == ENOENT; }

EntryKind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDir;
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  return EntryKind::kOther;
}

void NoteLeft(LeftOnShadow* left, const std::string& s, const std::string& p, const base::Error& err) {
  qlog::Errorf("Skipping %s, left on the shadow volume (its place on the primary is %s): %v", s, p, err);
  if (left) left->push_back({s, *LeftBehindBy(err)});
}

// The shadow volume's root as the reconciliation found it: its device and inode.
struct ShadowRoot {
  dev_t dev = 0;
  ino_t ino = 0;
};

base::Result<ShadowRoot> RootOf(const std::string& S) {
  struct stat st {};
  if (::stat(S.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", S));
  return ShadowRoot{st.st_dev, st.st_ino};
}

// Whether S is still the shadow volume the reconciliation started on: the same root, still
// a mounted volume, its root readable. Checked before anything is deleted for want of a
// shadow entry, since a volume gone from under the walk makes every entry look gone.
base::Error ShadowStillThere(const std::string& S, const ShadowRoot& was, bool full) {
  auto now = RootOf(S);
  if (!now) return now.error();
  if (now->dev != was.dev || now->ino != was.ino)
    return base::Error::New(base::Sprintf("%s is no longer the root of the shadow volume", S));
  if (!full) return {};
  if (!vfs::GetBareVolumeFromMountPath(S)) return base::Error::New(base::Sprintf("%s is no longer a mounted volume", S));
  DIR* d = ::opendir(S.c_str());
  if (!d) return base::Error::FromErrno(errno, "open", S);
  errno = 0;
  const bool read = ::readdir(d) != nullptr || errno == 0;
  const int readErr = errno;
  ::closedir(d);
  if (!read) return base::Error::FromErrno(readErr, "readdirent", S);
  return {};
}

// Whether the stub at `stub`, whose shadow file is gone, came from the shadow volume's
// migrations: the journal files its file under the shadow volume's root (named `shadowNames`).
// A stub that a migration of the primary made (for a file the flip moved there, or one of
// the primary's own) is filed under the primary's and stays. An error only when the journal
// could not be asked; a stub the journal cannot place stays.
base::Result<bool> CameFromShadow(const std::string& stub, const std::vector<std::string>& shadowNames) {
  auto id = GetEntryId(stub);
  if (!id) {
    qlog::Errorf("Keeping %s: its file id cannot be read (%v)", stub, id.error());
    return false;
  }
  auto place = GetRecordedPlace(stub, *id);
  if (!place) {
    if (place.error().Is(base::ErrorCode::kUnavailable)) return base::Fail(place.error());
    qlog::Errorf("Keeping %s: the metadata journal cannot tell where its file was migrated from (%v)", stub, place.error());
    return false;
  }
  for (const std::string& name : shadowNames)
    if (!name.empty() && base::EqualFoldAscii(place->volume, name)) return true;
  qlog::Infof("Keeping %s: its file was migrated from volume %q, not from the shadow volume", stub, place->volume);
  return false;
}

// What became of a signed shadow entry whose stub was not where its name says.
enum class StubRename {
  kKept,      // renamed to match, or left as it is
  kMoveBack,  // the entry goes back to the primary instead
};

// The rename of a signed shadow entry s whose stub is not at c. An error when the flip must fail.
base::Result<StubRename> RenameStub(const std::string& s, bool isDir, const std::string& S, const std::string& C,
                                    const std::string& c) {
  qlog::Debugf("%s renamed or moved in shadow volume ", s);
  auto info = GetFileInfoFromMetadata(s);
  if (!info) {
    if (info.error().Is(base::ErrorCode::kUnavailable)) {
      qlog::Errorf("Error while getting filed path from metadata serevice %s", info.error());
      return base::Fail(info.error());
    }
    if (!isDir) {
      qlog::Errorf("Error while fetching metadata info for file %s with error %s ", c, info.error());
      return StubRename::kMoveBack;
    }
    // A directory the journal cannot place stays where it is.
    qlog::Infof("Skipping directory %s as it was not found in CBV ", s);
    return StubRename::kKept;
  }
  const std::string old = policyrules::Clean(C + "/" + info->path);
  if (isDir && Missing(Lstat(old))) {
    qlog::Infof("Skipping directory %s as it was not found in CBV ", s);
    return StubRename::kKept;
  }
  if (auto err = CreateDirAndCopyRights(S, C, c, false); err && !isDir) {
    qlog::Errorf("Error while Creating directory structure for file %s with error %s ", c, err);
    return StubRename::kMoveBack;
  }
  qlog::Infof(" Renaming file from %s to %s ", old, c);
  AtFlipStep(FlipStep::kStubRenaming, c);
  // What took the new place since the walk found it free is never replaced.
  if (::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE) != 0) {
    auto err = base::Error::FromErrno(errno, "rename " + old, c);
    qlog::Errorf("Error while renaming file from %s to %s with error %v", old, c, err);
    // A directory that was not renamed is not recorded either.
    return isDir ? StubRename::kKept : StubRename::kMoveBack;
  }
  if (auto err = RenameFileInMetadata(TrimPrefix(c, C), C, S, info->fileId)) {
    qlog::Errorf("Error while renaming file from %s to %s in metadata journal with error %v", old, c, err);
    // The stub keeps its new name only where the journal has it too.
    if (::renameat2(AT_FDCWD, c.c_str(), AT_FDCWD, old.c_str(), RENAME_NOREPLACE) != 0)
      qlog::Errorf("Error while renaming file from %s to %s with error %v", c, old,
                   base::Error::FromErrno(errno, "rename " + c, old));
    return isDir ? StubRename::kKept : StubRename::kMoveBack;
  }
  return StubRename::kKept;
}

}  // namespace

base::Result<std::vector<FlipDirent>> direntsForFlip(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    auto err = base::Error::FromErrno(errno, "open", dir);
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, err);
    return base::Fail(err);
  }
  std::vector<FlipDirent> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::kOther;
    switch (e->d_type) {
      case DT_DIR: kind = EntryKind::kDir; break;
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_LNK: kind = EntryKind::kLink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::lstat(Join(dir, name).c_str(), &st) == 0) kind = KindOf(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back({name, kind});
    errno = 0;
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    auto err = base::Error::FromErrno(readErr, "readdirent", dir);
    qlog::Errorf("dirents: ReadDir failed for dir : %s with error %v\n", dir, err);
    return base::Fail(err);
  }
  std::sort(out.begin(), out.end(), [](const FlipDirent& a, const FlipDirent& b) { return a.name < b.name; });
  return out;
}

bool IsSplFile(const std::string& path) {
  for (const char* part : {".DS_Store", "/._VELMARK", "/._DUPLICATE_FILES", "/.scaninfo", "/.cbvsig", "~QFJINFO.8-P"})
    if (path.find(part) != std::string::npos) return true;
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.starts_with("system.posix_");
}

bool IsCBVSigPresent(const std::string& path) {
  auto size = XattrSize(path, CbvSigXattr);
  return size && *size > 0;
}

// Whether the secondary's entry `c`, found where the never-migrated shadow file with status
// `st` has its place, is a stub that stands for other bytes: a signed regular file whose size
// or modification time is not the shadow file's. Such a stub came from elsewhere (a migration
// of the primary, of a copy an earlier flip made of this file before the file was written
// again), and its server data lacks what the shadow file holds.
bool StubOfOtherBytes(const std::string& c, const struct stat& st) {
  struct stat cst {};
  if (::lstat(c.c_str(), &cst) != 0 || !S_ISREG(cst.st_mode) || !IsCBVSigPresent(c)) return false;
  return cst.st_size != st.st_size || cst.st_mtim.tv_sec != st.st_mtim.tv_sec || cst.st_mtim.tv_nsec != st.st_mtim.tv_nsec;
}

base::Error WalkDirShadow(const std::string& dir, const std::string& S, const std::string& C, const std::string& P,
                          LeftOnShadow* left) {
  PrimaryCopies copies(P);
  return WalkDirShadow(dir, S, C, copies, left);
}

base::Error WalkDirShadow(const std::string& dir, const std::string& S, const std::string& C, PrimaryCopies& copies,
                          LeftOnShadow* left) {
  const std::string& P = copies.Root();
  auto entries = direntsForFlip(dir);
  if (!entries) return entries.error();
  for (const FlipDirent& e : *entries) {
    const std::string s = Join(dir, e.name);
    // The entry itself, never what a link names: its kind and times.
    struct stat st {};
    if (::lstat(s.c_str(), &st) != 0) {
      auto err = base::Error::FromErrno(errno, "lstat", s);
      qlog::Errorf("Error while getting access time for file %s with error %v ", s, err);
      return err;
    }
    const shared::TimeStampPair times = StatTimes(st);
    const EntryKind kind = KindOf(st.st_mode);
    if (IsSplFile(s)) {
      qlog::Debugf("Skipping inside sync without efl as it is a special file %s", s);
      continue;
    }
    if (kind == EntryKind::kFile) {
      if (const std::optional<std::string> own = FlipTemporaryOwnName(AT_FDCWD, s)) {
        // A shadow file that a killed flip was removing once its copy was in place; a user's
        // file of the same shape of name carries no mark and is moved as any other.
        const std::string pdir = ReplaceFirst(dir, S, P);
        if (auto err = ResumeMove(s, *own, pdir, copies, times)) {
          if (!LeftBehindBy(err)) return err;
          // Named where it stays: under its own name again, unless it could not get it back.
          const std::string stays = Missing(Lstat(s)) ? Join(dir, *own) : s;
          NoteLeft(left, stays, Join(pdir, *own), err);
        }
        continue;
      }
    }
    const std::string c = policyrules::Clean(C + TrimPrefix(s, S));
    const std::string p = ReplaceFirst(s, S, P);
    qlog::Debugf("Checking if path present in cbv for file %s", s);

    bool moveBack = false;
    if (Missing(Lstat(c))) {
      const bool mayBeMigrated = kind == EntryKind::kDir || kind == EntryKind::kFile;
      if (mayBeMigrated && IsCBVSigPresent(s)) {
        const auto renamed = RenameStub(s, kind == EntryKind::kDir, S, C, c);
        if (!renamed) return renamed.error();
        moveBack = *renamed == StubRename::kMoveBack;
      } else if (kind == EntryKind::kDir) {
        qlog::Infof("Directory %s not present in CBV and has no cbvsig and hence skipping", c);
      } else {
        qlog::Errorf("File was not migrated and hence moving to primary %s ", s);
        if (auto err = MoveFile(s, p, copies, &times)) {
          if (LeftBehindBy(err)) {
            NoteLeft(left, s, p, err);
            continue;
          }
          qlog::Errorf("Error while moving file from %s to %s with err %v ", s, p, err);
          return err;
        }
        qlog::Infof("Moved file %s to %s ", s, p);
        continue;
      }
    } else if (kind == EntryKind::kFile && !IsCBVSigPresent(s) && StubOfOtherBytes(c, st)) {
      // Never migrated from the shadow volume, yet a stub is at its place: its bytes go to the
      // primary, where they stand beside that stub as the newer file.
      qlog::Errorf("File %s was not migrated and its place on the secondary holds a stub of other bytes, %s; moving it to "
                   "primary",
                   s, c);
      moveBack = true;
    }

    if (moveBack) {
      if (auto err = movefilesetatime(s, p, copies, times)) {
        if (!LeftBehindBy(err)) return err;
        NoteLeft(left, s, p, err);
      }
      continue;
    }
    // KEEP
    if (auto err = SetTimesNoFollow(s, times)) {
      qlog::Errorf("Error while setting access time for file %s with error %v ", s, err);
      return err;
    }
    if (kind == EntryKind::kDir) {
      if (auto err = WalkDirShadow(s, S, C, copies, left)) return err;
    }
  }
  // Every move into the matching primary folder has ended: what copies killed flips left
  // there are removed, those whose source was deleted since among them.
  copies.RemoveCopiesIn(ReplaceFirst(dir, S, P));
  return {};
}

base::Error WalkDirCBV(const std::string& dir, const std::string& S, const std::string& C, Orphans& orphans,
                       std::vector<std::string>& removals, ResidueMap& residue) {
  auto entries = direntsForFlip(dir);
  if (!entries) return entries.error();
  for (const FlipDirent& e : *entries) {
    const std::string c = Join(dir, e.name);
    if (IsSplFile(c)) {
      qlog::Debugf("Skipping inside sync without efl as it is a special file %s", c);
      continue;
    }
    if (e.kind != EntryKind::kDir && IsVolumeTemporary(c)) {
      // Another run's or kivutil's stub in the making: neither a stub of a shadow file nor a stray.
      qlog::Infof("Skipping %s: a temporary file, not a stub", c);
      continue;
    }
    const std::string s = ReplaceFirst(c, C, S);
    if (e.kind == EntryKind::kDir) {
      if (auto err = WalkDirCBV(c, S, C, orphans, removals, residue)) return err;
      qlog::Debugf("Checking if path present in shadow for dir %s", c);
      if (Missing(Lstat(s))) {
        qlog::Debugf(" Deleting dir  %s as it was not present inside shadow  ", c);
        removals.push_back(c);
      }
      continue;
    }
    qlog::Debugf("Checking if path present in shadow for file %s", c);
    struct stat sst {};
    const base::Error status = Lstat(s, &sst);
    // Examined before its signature is looked for: a signature written later moves its change time.
    const std::optional<FileIdentity> seen = LstatIdentity(c);
    const bool signed_ = e.kind == EntryKind::kFile && IsCBVSigPresent(c);
    if (Missing(status)) {
      (signed_ ? orphans.stubs : orphans.strays).push_back({c, s, seen});
      continue;
    }
    // A link or special entry on the secondary is no stub: it is neither followed nor marked.
    if (status || e.kind != EntryKind::kFile) continue;
    if (!signed_) {
      if (auto folder = GetFileIdFromCbvsig(policyrules::Dir(s)); folder && !folder->empty()) residue[policyrules::Dir(c)] = *folder;
      qlog::Errorf("Error cbvsig not found for file  %v ", c);
    }
    if (auto err = SetMigrateBit(c, true)) {
      qlog::Errorf("Error while setting migrate bit on %s with error %v ", c, err);
      return err;
    }
    if (auto err = shared::SetFileTimeStamps(c, StatTimes(sst))) {
      qlog::Errorf("Error while setting access time for file %s with error %v ", c, err);
      return err;
    }
  }
  return {};
}

base::Error SyncWithoutEFL(const std::string& primary, const std::string& shadowMount, LeftOnShadow* left) {
  auto wg = std::make_shared<base::WaitGroup>();
  ResidueMap residue;
  std::vector<std::string> removals;
  Orphans orphans;

  auto secondary = vfs::GetSecondaryName(primary, true);
  if (!secondary) {
    qlog::Errorf("Error while getting secondary volume  %v", secondary.error());
    return secondary.error();
  }
  auto C = vfs::GetMountPathFromVolumeName(*secondary);
  if (!C) {
    qlog::Errorf("Error while getting secondary vol path %v", C.error());
    return C.error();
  }
  auto P = vfs::GetMountPathFromVolumeName(primary);
  if (!P) {
    qlog::Errorf("Error while getting primary volume path %v", P.error());
    return P.error();
  }
  const std::string S = policyrules::Clean(shadowMount);
  const std::string c = policyrules::Clean(*C), p = policyrules::Clean(*P);
  auto root = RootOf(S);
  if (!root) {
    qlog::Errorf("Error while getting secondary volume  %v", root.error());
    return root.error();
  }

  // Every stub deletion queued below has ended before this call returns, whatever the
  // outcome, unless the agent shuts down first.
  struct WaitOnReturn {
    std::shared_ptr<base::WaitGroup> wg;
    ~WaitOnReturn() { wg->WaitOrStop(ShutdownCh()); }
  } waitOnReturn{wg};
  // What killed flips left on the primary goes first, also from folders the shadow volume no
  // longer has, and again once this flip's moves have ended.
  PrimaryCopies copies(p);
  copies.RemoveLeftovers();
  qlog::Debugf("Started traversing shadow volume %s", S);
  if (auto err = WalkDirShadow(S, S, c, copies, left)) {
    qlog::Errorf("Error while getting secondary volume  %v", err);
    return err;
  }
  copies.RemoveLeftovers();
  AtFlipStep(FlipStep::kShadowWalked, S);
  qlog::Debug("Started traversing cloud backed volume ", c);
  if (auto err = WalkDirCBV(c, S, c, orphans, removals, residue)) {
    qlog::Errorf("Error while getting secondary vol path %v", err);
    return err;
  }
  AtFlipStep(FlipStep::kSecondaryWalked, c);

  auto gone = [&](const base::Error& err) {
    auto out = base::Error::New(base::Sprintf("The shadow volume %s is not the volume the flip started on (%v): nothing on %s is deleted",
                                              S, err, c));
    qlog::Errorf("%s", out.Text());
    return out;
  };
  if (auto err = ShadowStillThere(S, *root, true)) return gone(err);
  // The walk judged each orphan when it passed it; it is deleted only if nothing changed it
  // and no shadow file took its place since.
  auto stillOrphan = [](const Orphan& o) {
    if (LstatIdentity(o.path) == o.seen && Missing(Lstat(o.shadow))) return true;
    qlog::Errorf("Keeping %s: it changed, or %s appeared, after the secondary walk found it without a shadow file",
                 o.path, o.shadow);
    return false;
  };
  // The names the journal may give the shadow volume's root: its volume name, its mount's last element.
  std::vector<std::string> shadowNames{policyrules::Base(S)};
  if (auto name = vfs::GetBareVolumeFromMountPath(S)) shadowNames.push_back(*name);
  for (const Orphan& stub : orphans.stubs) {
    if (auto err = ShadowStillThere(S, *root, false)) return gone(err);
    if (!stillOrphan(stub)) continue;
    auto fromShadow = CameFromShadow(stub.path, shadowNames);
    if (!fromShadow) {
      qlog::Errorf("Error while asking the metadata journal about %s: %v", stub.path, fromShadow.error());
      return fromShadow.error();
    }
    if (!*fromShadow || !stillOrphan(stub)) continue;
    qlog::Infof(" Deleting file  %s as it was not present inside shadow  ", stub.path);
    wg->Add(1);
    if (!PxtFileQ().Send(PXTFileRequest{.File = stub.path, .RunID = 0, .Wg = wg})) wg->Done();
  }
  for (const Orphan& stray : orphans.strays) {
    if (auto err = ShadowStillThere(S, *root, false)) return gone(err);
    if (!stillOrphan(stray)) continue;
    if (::unlink(stray.path.c_str()) != 0)
      qlog::Errorf("Failed to remove pxt stub file %s from cbv volume. Error = %s", stray.path,
                   base::Error::FromErrno(errno, "remove", stray.path));
  }
  if (!wg->WaitOrStop(ShutdownCh())) return base::Error::New("the agent is shutting down");

  qlog::Infof("Deleting Directories which are present only on CBV.");
  for (const std::string& dir : removals) {
    qlog::Infof(" Deleting dir  %s as it was not present inside shadow  ", dir);
    if (::rmdir(dir.c_str()) != 0)
      qlog::Errorf("Error while deleting directory %s in  CBV  %v", dir, base::Error::FromErrno(errno, "remove", dir));
  }
  if (!residue.empty()) CreateMetaFileUtil(residue, primary);
  qlog::Infof("Sync Completed without epoch.");
  return {};
}

}  // namespace agents

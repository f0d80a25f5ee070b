// The post-processing of a recalled file: its stub's properties, its final name, the stub's
// removal; or the cleanup after a failed recall.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/agents/platform/sambalock.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "clients/jex/shared/timestamps.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

constexpr std::string_view kTempSuffix = ".download";

// Whether a status lookup finds the path; false also for lookups that fail otherwise.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno(errno, "remove", path);
  return {};
}

std::string LastName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Flushes a file's (or folder's) data and metadata to the disk.
base::Error Sync(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  base::Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = base::Error::FromErrno(errno, "fsync", path);
  ::close(fd);
  return err;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of the temporary file and the final name: names in it are looked up there, by
// their last component, when the recall holds it open (`fd`), else by their paths.
struct Folder {
  int fd = -1;

  int Lstat(const std::string& path, struct stat* st) const {
    return fd >= 0 ? ::fstatat(fd, LastName(path).c_str(), st, AT_SYMLINK_NOFOLLOW) : ::lstat(path.c_str(), st);
  }
  base::Error Remove(const std::string& path) const {
    if (fd < 0) return agents::Remove(path);
    if (::unlinkat(fd, LastName(path).c_str(), 0) != 0) return base::Error::FromErrno(errno, "remove", path);
    return {};
  }
  int Rename(const std::string& from, const std::string& to) const {
    return fd >= 0 ? ::renameat2(fd, LastName(from).c_str(), fd, LastName(to).c_str(), RENAME_NOREPLACE)
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  }
  // Flushes the folder's names to the disk.
  base::Error Flush(const std::string& path) const {
    if (fd < 0) return Sync(Parent(path), O_RDONLY | O_DIRECTORY);
    if (::fsync(fd) != 0 && errno != EINVAL) return base::Error::FromErrno(errno, "fsync", Parent(path));
    return {};
  }
};

// The data made durable, then the rename, then the folder flushed, so that the stub is never
// removed (nor the server's copy deleted) while the recalled file could still vanish from its
// name in a crash. The folder flush is the main cost of a small file's recall; it is kept on
// purpose. The rename never replaces a file: one at the final name fails it with EEXIST (the
// error's Errno), whatever took that name since it was last looked at.
base::Error MoveIntoPlace(const Folder& folder, const std::string& temporary, const std::string& final_path, int temporary_fd) {
  if (temporary_fd >= 0) {
    if (::fsync(temporary_fd) != 0 && errno != EINVAL) return base::Error::FromErrno(errno, "fsync", temporary);
  } else if (auto err = Sync(temporary, O_RDONLY)) {
    return err;
  }
  if (folder.Rename(temporary, final_path) != 0) return base::Error::FromErrno(errno, "rename", temporary);
  if (auto err = folder.Flush(final_path)) qlog::Errorf("Could not flush folder of %s: %v", final_path, err);
  return {};
}

// Whether `now` is still the file `examined` was taken of, unchanged: the same device and
// inode, size, modification and change time.
bool Unchanged(const struct stat& examined, const struct stat& now) {
  return examined.st_dev == now.st_dev && examined.st_ino == now.st_ino && examined.st_size == now.st_size &&
         examined.st_mtim.tv_sec == now.st_mtim.tv_sec && examined.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         examined.st_ctim.tv_sec == now.st_ctim.tv_sec && examined.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Removes the stub only while it is the file the post-processing examined (`examined`): a stub
// written, touched or replaced since stays, and so does its name's new file. A failure, that
// one included, is returned.
base::Error RemoveExaminedStub(const std::string& stub, const struct stat& examined) {
  struct stat now {};
  if (::lstat(stub.c_str(), &now) != 0) return base::Error::FromErrno(errno, "lstat", stub);
  if (!Unchanged(examined, now))
    return base::Error::New(base::Sprintf("stub %s changed since it was examined; it stays", stub));
  return RemoveStubFile(stub);
}

// Takes the recalled file away from `final_path` again after the stub could not be removed,
// so that the stub stays the one copy: only while that name still holds the file the recall
// wrote (`temporary_fd`'s device and inode). Anything else there, or a recall without the
// descriptor to tell, is left in place.
void UndoFinalMove(const Folder& folder, const std::string& final_path, int temporary_fd) {
  struct stat ours {}, named {};
  if (temporary_fd < 0 || ::fstat(temporary_fd, &ours) != 0) {
    qlog::Errorf("Not removing %s: the recalled file cannot be told from another. Duplicate may exist.", final_path);
    return;
  }
  if (folder.Lstat(final_path, &named) != 0 || named.st_dev != ours.st_dev || named.st_ino != ours.st_ino) {
    qlog::Errorf("Not removing %s: it is no longer the recalled file. Duplicate may exist.", final_path);
    return;
  }
  if (auto undo = folder.Remove(final_path)) qlog::Errorf("Error for removing %s is %v. Duplicate may exist.", final_path, undo);
}

// Clears the share-mode entry of the stub examined as `st`.
base::Error UnlockExamined(ShareLocks& locks, const std::string& stub, const struct stat& st) {
  if (const base::Error unlocked = locks.Unlock(stub, st.st_dev, st.st_ino)) {
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d \n", stub, ShareLockCode(unlocked));
    return base::Error::New(base::Sprintf("Failed to clear share mode lock from samba db for %s\n", stub));
  }
  qlog::Infof("Cleared share mode lock from samba db for %s", stub);
  return {};
}

// What modifyFileProperties takes from the stub's velmark.kbpstat record: its hidden bit
// (false without a record), its attribute word (-1 when there is none, as
// GetExtendedAttributeValue gives it) and its creation time (0 without a record). The stub
// does not change during the post-processing, so one read of its attributes serves these and
// the copies.
struct StubProperties {
  bool hidden = false;
  std::int32_t word = -1;
  std::uint64_t created = 0;
};

StubProperties DecodeStubProperties(const std::string& record) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(record.data()), record.size());
  StubProperties p;
  if (auto v1 = DecodeKbpstatV1(bytes)) {
    const auto word = static_cast<std::uint64_t>(v1->Vkx_file_attributes);
    p.hidden = (word & KbpstatAttributeBits::Hidden) != 0;
    if (bytes.size() == KbpstatRecordSize && v1->Vkx_version == 2) p.word = static_cast<std::int32_t>(static_cast<std::uint32_t>(word));
  }
  if (auto v2 = DecodeKbpstatV2(bytes)) p.created = v2->Vkx_created;
  return p;
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool NewerThan(const struct stat& p, const struct stat& s) {
  if (!S_ISREG(p.st_mode)) return false;
  return p.st_size != s.st_size || Later(p.st_mtim, s.st_mtim) || Later(p.st_ctim, s.st_ctim);
}

const XattrEntry* Find(const std::vector<XattrEntry>& xattrs, std::string_view name) {
  auto it = std::find_if(xattrs.begin(), xattrs.end(), [&](const XattrEntry& e) { return e.name == name; });
  return it == xattrs.end() ? nullptr : &*it;
}

base::Error CopyFailed(const std::string& stub, const base::Error& why) {
  auto e = base::Error::New(
      base::Sprintf("Failed to copy attributes for file %s, error = %s. Aborting recall\n", stub, why.Text()));
  qlog::Errorf("%s", e.Text());
  return e;
}

// The names of the stub's attributes, in the file system's order: one read into a buffer that
// fits most lists, the size asked only for a longer one.
base::Result<std::vector<std::string>> XattrNamesOf(const std::string& path) {
  std::string list(1024, '\0');
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), list.data(), list.size());
    if (n >= 0) {
      list.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno != ERANGE) return base::Fail(ErrnoError(errno));
    n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    list.assign(static_cast<std::size_t>(n) + 1, '\0');
  }
  std::vector<std::string> names;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Every attribute of the stub with its value, each read once; the .cbvsig that the recall
// already read (`cbvsig`, when not empty) is taken as it was read.
base::Result<std::vector<XattrEntry>> ReadStubXattrs(const std::string& stub, std::string_view cbvsig) {
  auto names = XattrNamesOf(stub);
  if (!names) return base::Fail(names.error());
  std::vector<XattrEntry> out;
  for (std::string& name : *names) {
    if (name == CbvSigXattr && !cbvsig.empty()) {
      out.push_back(XattrEntry{std::move(name), std::string(cbvsig)});
      continue;
    }
    auto value = ReadXattr(stub, name.c_str());
    if (!value) return base::Fail(value.error());
    out.push_back(XattrEntry{std::move(name), std::move(*value)});
  }
  return out;
}

// The temporary file being given the stub's properties: written on its descriptor when the
// recall holds one (no name to look up), else by its name.
struct Target {
  const std::string& path;
  int fd;

  base::Error Copy(const XattrEntry& e) const {
    return fd >= 0 ? shared::WriteCopiedXattr(fd, e.name.c_str(), e.value)
                   : shared::WriteCopiedXattr(path.c_str(), e.name.c_str(), e.value);
  }
  base::Error SetWord(std::int32_t a) const { return fd >= 0 ? setStatXattr(fd, a) : setStatXattr(path.c_str(), a); }
  base::Error Times(const shared::TimeStampPair& times) const {
    return fd >= 0 ? shared::SetFileTimeStamps(fd, path, times) : shared::SetFileTimeStamps(path, times);
  }
  int Own(uid_t uid, gid_t gid) const { return fd >= 0 ? ::fchown(fd, uid, gid) : ::lchown(path.c_str(), uid, gid); }
  int Mode(mode_t mode) const { return fd >= 0 ? ::fchmod(fd, mode) : ::chmod(path.c_str(), mode); }
};

// The stub's attribute word without its read-only and migrated bits, and its times, in one
// write of the record: the attribute mask names the whole word (the hidden bit is the stub's),
// the times are its creation time and its modification and access times in seconds (their
// fractions follow with the times' own write).
base::Error WriteRecalledRecord(const Target& t, std::uint32_t stub_word, std::uint64_t created, const struct stat& st) {
  yvk_kbpstat_v2 v;
  v.Vkx_byteorder = 0xFEFF;
  v.Vkx_version = 1;
  v.Vkx_info_mask = KbpstatInfoAttributes | KbpstatInfoTimes;
  const std::uint64_t cleared = KbpstatAttributeBits::ReadOnlyBits | KbpstatAttributeBits::Migrated;
  v.Vkx_file_attributes = static_cast<std::int64_t>(stub_word & ~static_cast<std::uint32_t>(cleared));
  v.Vkx_file_attr_mask = 0x00000000FFFFFFFF;
  v.Vkx_created = created;
  v.Vkx_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  v.Vkx_accessed = static_cast<std::uint64_t>(st.st_atim.tv_sec);
  const auto bytes = EncodeKbpstatV2(v);
  const int rc = t.fd >= 0 ? ::fsetxattr(t.fd, KbpstatXattr, bytes.data(), bytes.size(), 0)
                           : ::setxattr(t.path.c_str(), KbpstatXattr, bytes.data(), bytes.size(), 0);
  if (rc != 0) return base::Error::FromErrno(errno, "setxattr", t.path);
  return {};
}

// modifyFileProperties on the stub's status `st` as the post-processing just took it. The
// stub's attributes are read once (its list and each value; its .cbvsig is `cbvsig` when the
// recall read it already) and written in the order of the copies they stand for: .cbvsig,
// velmark.metadata2, then every other attribute; the attribute word and the creation time
// last, in one write of the record when the stub has a whole one. Its times, owner, group and
// mode come from `st`. On `temporary_fd` when that is open.
// `*stub_gone`, when given, tells a stub that its attributes could not be read of because it
// no longer exists.
base::Error ModifyProperties(const std::string& stub, const struct stat& st, const std::string& temporary,
                             int temporary_fd = -1, std::string_view cbvsig_read = {}, bool* stub_gone = nullptr) {
  const Target t{temporary, temporary_fd};
  auto xattrs = ReadStubXattrs(stub, cbvsig_read);
  if (!xattrs) {
    if (stub_gone) *stub_gone = xattrs.error().Errno() == ENOENT;
    std::fprintf(stderr, "getxattr: %s\n", xattrs.error().Text().c_str());
    return CopyFailed(stub, shared::XattrCopyFailed(shared::XattrStep::kRead));
  }
  const XattrEntry* cbvsig = Find(*xattrs, CbvSigXattr);
  const XattrEntry* metadata2 = Find(*xattrs, Metadata2Xattr);
  const XattrEntry* record = Find(*xattrs, KbpstatXattr);
  const StubProperties props = record ? DecodeStubProperties(record->value) : StubProperties{};
  const bool hidden = props.hidden;
  const std::int32_t a = props.word;
  // A whole record gives both the word and the creation time: one write carries them.
  const bool merged = a != -1;

  // The stub's .cbvsig first: from here on it, not the hidden bit that the attribute word
  // below takes away, tells a later recall that a temporary file left by a crash is its own.
  const base::Error unread = shared::XattrCopyFailed(shared::XattrStep::kRead);
  if (!cbvsig) return CopyFailed(stub, unread);
  if (base::Error err = t.Copy(*cbvsig)) return CopyFailed(stub, err);
  if (!metadata2) return CopyFailed(stub, unread);
  if (base::Error err = t.Copy(*metadata2)) return CopyFailed(stub, err);
  if (!merged && t.SetWord(a)) {
    return base::Error::New(
        base::Sprintf("Error setting file attributes for file %s to stub file %s,  Error = %v\n", temporary, stub, -1));
  }
  // Every other attribute; the two above already carry the same values, and the record, when
  // whole, is written below as the recalled file's.
  base::Error last;
  for (const XattrEntry& e : *xattrs) {
    if (&e == cbvsig || &e == metadata2 || (merged && &e == record)) continue;
    if (base::Error err = t.Copy(e)) last = std::move(err);
  }
  if (last) return CopyFailed(stub, last);
  if (merged) {
    if (auto err = WriteRecalledRecord(t, static_cast<std::uint32_t>(a), props.created, st)) {
      auto e = base::Error::New(
          base::Sprintf("Error setting file attributes for file %s to stub file %s,  Error = %v\n", temporary, stub, err));
      qlog::Errorf("%s", e.Text());
      return e;
    }
  }
  const shared::TimeStampPair times = {shared::FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec},
                                       shared::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  if (auto err = t.Times(times)) {
    auto e = base::Error::New(
        base::Sprintf("Could not set accesstime & modify time for file %s, error = %s, aborting recall\n", temporary, err));
    qlog::Errorf("%s", e.Text());
    return e;
  }
  if (!merged) {
    // Without the stub's word, the bits are cleared and set one at a time on what the file holds.
    if (auto err = SetCreateTime(temporary_fd, temporary, props.created)) {
      auto e = base::Error::New(base::Sprintf("Could not set create time for file %s, error = %s, aborting recall\n", temporary, err));
      qlog::Errorf("%s", e.Text());
      return e;
    }
    if (temporary_fd >= 0 ? RemoveReadOnlyProperty(temporary_fd, a) : RemoveReadOnlyProperty(temporary.c_str(), a))
      qlog::Errorf("Error removing read only property on file %s, error = %d\n", temporary, -1);
    if (auto err = SetMigrateBit(temporary_fd, temporary, false)) {
      auto e = base::Error::New(base::Sprintf("Could not reset migrate bit for file %s, error = %v\n", temporary, err));
      qlog::Errorf("%s", e.Text());
      return e;
    }
    if (auto err = SetHiddenBit(temporary, hidden)) {
      auto e = base::Error::New(base::Sprintf("Could not reset hidden bit for file %s, error = %v\n", temporary, err));
      qlog::Errorf("%s", e.Text());
      return e;
    }
  }
  // Owner and group before the mode: a change of owner clears the set-id bits. A stub of the
  // agent's own owner and group may need neither change (the file was made by the agent): the
  // owner, group and mode the volume gave the file with its creation and with its times' write
  // just now tell, as the kernel keeps them, without asking the volume again; a change of owner
  // costs the volume three requests.
  bool own = true, mode = true;
  struct statx made {};
  if (temporary_fd >= 0 && st.st_uid == ::geteuid() && st.st_gid == ::getegid() &&
      ::statx(temporary_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_UID | STATX_GID | STATX_MODE, &made) == 0 &&
      (made.stx_mask & (STATX_UID | STATX_GID | STATX_MODE)) == (STATX_UID | STATX_GID | STATX_MODE)) {
    own = made.stx_uid != st.st_uid || made.stx_gid != st.st_gid;
    mode = own || (made.stx_mode & 07777) != (st.st_mode & 07777);
  }
  if ((own && t.Own(st.st_uid, st.st_gid) != 0) || (mode && t.Mode(st.st_mode & 07777) != 0)) {
    auto e = base::Error::New(base::Sprintf("Could not give file %s the owner, group and mode of %s, error = %v\n",
                                            temporary, stub, base::Error::FromErrno(errno, "chown", temporary)));
    qlog::Errorf("%s", e.Text());
    return e;
  }
  qlog::Infof("Modified file attributes for %s", temporary);
  return {};
}

}  // namespace

bool PrimaryNewerThanStub(const std::string& primary, const std::string& stub) {
  struct stat p {}, s {};
  if (::lstat(primary.c_str(), &p) != 0 || ::lstat(stub.c_str(), &s) != 0) return false;
  return NewerThan(p, s);
}

base::Error removeSmbLock(ShareLocks& locks, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    const auto err = base::Error::FromErrno(errno, "lstat", path);
    qlog::Errorf("Error fetching lstat info for file: %s, Cannnot unlock file. Error = %s\n", path, err);
    return err;
  }
  if (const base::Error unlocked = locks.Unlock(path, st.st_dev, st.st_ino)) {
    qlog::Errorf("Failed to clear share mode lock from samba db for %s with error %d \n", path, ShareLockCode(unlocked));
    return base::Error::New(base::Sprintf("Failed to clear share mode lock from samba db for %s\n", path));
  }
  qlog::Infof("Cleared share mode lock from samba db for %s", path);
  return {};
}

base::Error modifyFileProperties(const std::string& stub, const std::string& temporary) {
  struct stat st {};
  if (::lstat(stub.c_str(), &st) != 0) {
    auto e = base::Error::New(base::Sprintf("Failed to get timestamps for file %s, error = %s. Aborting recall\n", stub,
                                            base::Error::FromErrno(errno, "stat", stub)));
    qlog::Errorf("%s", e.Text());
    return e;
  }
  return ModifyProperties(stub, st, temporary);
}

base::Error PostProcess(ShareLocks& locks, const std::string& temporary, const std::string& stub, bool failed,
                        const std::string& destination, int temporary_fd, std::string_view stub_cbvsig,
                        const struct stat* examined, int folder_fd) {
  std::string final_path = destination.empty() ? temporary : destination;
  if (destination.empty() && final_path.ends_with(kTempSuffix))
    final_path.resize(final_path.size() - kTempSuffix.size());
  const Folder folder{LastName(final_path) != final_path && Parent(final_path) == Parent(temporary) ? folder_fd : -1};

  // The stub deleted since the recall began: the file is kept under whichever name holds it.
  auto stub_gone = [&]() -> base::Error {
    qlog::Errorf("File %s in cloud backed volume has been deleted.", stub);
    if (Exists(final_path)) {
      qlog::Errorf("File %s already processed for recall.", final_path);
      return {};
    }
    if (Exists(temporary)) {
      qlog::Errorf(".download file %s present on primary volume for recall. We have lost file properties. ", temporary);
      return {};
    }
    qlog::Errorf("FILE %s IS LOST FROM BOTH PRIMARY AND SECONDARY VOLUMES ", final_path);
    return base::Error::FromErrno(ENOENT, "stat", final_path);
  };

  // The stub as examined: as the recall took it before it read the stub's record, or now.
  struct stat st {};
  bool stub_known = true;
  if (examined && !failed) {
    st = *examined;
  } else {
    stub_known = ::lstat(stub.c_str(), &st) == 0;
    if (!stub_known && errno == ENOENT) return stub_gone();
  }

  qlog::Infof("Started File post processing for %s with error %t", temporary, failed);
  base::Error e;
  if (!failed && !stub_known) {
    e = base::Error::FromErrno(errno, "stat", stub);
    qlog::Errorf("Failed to get timestamps for file %s, error = %s. Aborting recall\n", stub, e);
  }
  if (!e && !failed) {
    bool gone = false;
    if (auto err = ModifyProperties(stub, st, temporary, temporary_fd, stub_cbvsig, &gone)) {
      if (gone) return stub_gone();
      qlog::Errorf("Error while modifying file properties during recall of %s is %v. Recall failed.", final_path, err);
      e = err;
    }
    // The rename takes the final name only while it is free; a file found there is looked at
    // then, and only then.
    base::Error moved = e ? base::Error{} : MoveIntoPlace(folder, temporary, final_path, temporary_fd);
    struct stat primary {};
    if (moved && moved.Errno() == EEXIST && folder.Lstat(final_path, &primary) == 0) {
      if (NewerThan(primary, st)) {
        // Edits made after the migration live in this file only: it stays, and the stub and
        // the server's copy, which are older, go.
        qlog::Errorf("File %s on primary volume is newer than its stub %s. Keeping it, removing the stub and the "
                     "server's copy.",
                     final_path, stub);
        if (auto err = UnlockExamined(locks, stub, st)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
        if (auto err = RemoveExaminedStub(stub, st)) {
          qlog::Errorf("Error for removing %s is %v. Recall failed.", stub, err);
          e = err;
        } else {
          if (auto err = folder.Remove(temporary)) qlog::Errorf("Error for removing %s is %v.", temporary, err);
          return {};
        }
      } else {
        qlog::Errorf("file %s present on primary volume for recall. Will delete ", final_path);
        if (folder.Remove(final_path))
          qlog::Errorf("Could not delete file %s already present on primary volume before recall. Recall will fail.", final_path);
        moved = MoveIntoPlace(folder, temporary, final_path, temporary_fd);
      }
    }
    if (!e && moved) {
      qlog::Errorf("Error for renaming %s is %v. Recall failed.", final_path, moved);
      e = moved;
    }
    if (!e) {
      if (auto err = UnlockExamined(locks, stub, st)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
      auto err = RemoveExaminedStub(stub, st);
      if (!err) {
        qlog::Infof("File successfully recalled to %s", final_path);
        return {};
      }
      qlog::Errorf("Error for removing %s is %v. Recall failed.", stub, err);
      UndoFinalMove(folder, final_path, temporary_fd);
      e = err;
    }
  }

  // The cleanup: the stub keeps its place, the temporary file goes.
  if (e) qlog::Errorf("Error occured in post processing %s is %v.", temporary, e);
  if (auto err = stub_known ? UnlockExamined(locks, stub, st) : removeSmbLock(locks, stub))
    qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
  auto removed = folder.Remove(temporary);
  qlog::Infof("Try to remove file from primary during adming recall %s", temporary);
  if (removed) {
    qlog::Errorf("Error for removing %s is %v. Recall failed with DUPLICATE files.", temporary, removed);
  } else {
    qlog::Errorf("File removed from primary due to failed recall %s", final_path);
  }
  return e ? e : removed;
}

}  // namespace agents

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

// The rename with the data made durable first and the new name after, so that the stub is
// never removed (nor the server's copy deleted) while the recalled file could still vanish
// from its name in a crash. The folder flush is the main cost of a small file's recall; it is
// kept on purpose.
base::Error MoveIntoPlace(const std::string& temporary, const std::string& final_path, int temporary_fd) {
  if (temporary_fd >= 0) {
    if (::fsync(temporary_fd) != 0 && errno != EINVAL) return base::Error::FromErrno(errno, "fsync", temporary);
  } else if (auto err = Sync(temporary, O_RDONLY)) {
    return err;
  }
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) return base::Error::FromErrno(errno, "rename", temporary);
  if (auto err = Sync(Parent(final_path), O_RDONLY | O_DIRECTORY)) qlog::Errorf("Could not flush folder of %s: %v", final_path, err);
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

// One attribute of the stub written onto the temporary file as the copies write it.
base::Error WriteCopied(const std::string& temporary, const XattrEntry& e) {
  return shared::WriteCopiedXattr(temporary.c_str(), e.name.c_str(), e.value);
}

base::Error CopyFailed(const std::string& stub, const base::Error& why) {
  auto e = base::Error::New(
      base::Sprintf("Failed to copy attributes for file %s, error = %s. Aborting recall\n", stub, why.Text()));
  qlog::Errorf("%s", e.Text());
  return e;
}

// modifyFileProperties on the stub's status `st` as the post-processing just took it. The
// stub's attributes are read once (its list and each value) and written in the order of the
// copies they stand for: .cbvsig, velmark.metadata2, the attribute word, then every other
// attribute. Its times, owner, group and mode come from `st`.
base::Error ModifyProperties(const std::string& stub, const struct stat& st, const std::string& temporary) {
  auto xattrs = ReadAllXattrs(stub);
  if (!xattrs) {
    std::fprintf(stderr, "getxattr: %s\n", xattrs.error().Text().c_str());
    return CopyFailed(stub, shared::XattrCopyFailed(shared::XattrStep::kRead));
  }
  const XattrEntry* cbvsig = Find(*xattrs, CbvSigXattr);
  const XattrEntry* metadata2 = Find(*xattrs, Metadata2Xattr);
  const XattrEntry* record = Find(*xattrs, KbpstatXattr);
  const StubProperties props = record ? DecodeStubProperties(record->value) : StubProperties{};
  const bool hidden = props.hidden;
  const std::int32_t a = props.word;

  // The stub's .cbvsig first: from here on it, not the hidden bit that the attribute word
  // below takes away, tells a later recall that a temporary file left by a crash is its own.
  const base::Error unread = shared::XattrCopyFailed(shared::XattrStep::kRead);
  if (!cbvsig) return CopyFailed(stub, unread);
  if (base::Error err = WriteCopied(temporary, *cbvsig)) return CopyFailed(stub, err);
  if (!metadata2) return CopyFailed(stub, unread);
  if (base::Error err = WriteCopied(temporary, *metadata2)) return CopyFailed(stub, err);
  if (setStatXattr(temporary.c_str(), a)) {
    return base::Error::New(
        base::Sprintf("Error setting file attributes for file %s to stub file %s,  Error = %v\n", temporary, stub, -1));
  }
  // Every other attribute; the two above already carry the same values.
  base::Error last;
  for (const XattrEntry& e : *xattrs) {
    if (&e == cbvsig || &e == metadata2) continue;
    if (base::Error err = WriteCopied(temporary, e)) last = std::move(err);
  }
  if (last) return CopyFailed(stub, last);
  const shared::TimeStampPair times = {shared::FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec},
                                       shared::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  if (auto err = shared::SetFileTimeStamps(temporary, times)) {
    auto e = base::Error::New(
        base::Sprintf("Could not set accesstime & modify time for file %s, error = %s, aborting recall\n", temporary, err));
    qlog::Errorf("%s", e.Text());
    return e;
  }
  if (auto err = SetCreateTime(temporary, props.created)) {
    auto e = base::Error::New(base::Sprintf("Could not set create time for file %s, error = %s, aborting recall\n", temporary, err));
    qlog::Errorf("%s", e.Text());
    return e;
  }
  // With the stub's attribute word known, one write gives the file that word without its
  // read-only and migrated bits; its hidden bit is the stub's already. Without a word (or
  // when that write fails), the bits are cleared and set one at a time on what the file holds.
  const bool folded = a != -1 && !RemoveReadOnlyProperty(
                                     temporary.c_str(),
                                     static_cast<std::int32_t>(static_cast<std::uint32_t>(a) &
                                                               ~static_cast<std::uint32_t>(KbpstatAttributeBits::Migrated)));
  if (!folded) {
    if (RemoveReadOnlyProperty(temporary.c_str(), a))
      qlog::Errorf("Error removing read only property on file %s, error = %d\n", temporary, -1);
    if (auto err = SetMigrateBit(temporary, false)) {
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
  // Owner and group before the mode: a change of owner clears the set-id bits.
  if (::lchown(temporary.c_str(), st.st_uid, st.st_gid) != 0 || ::chmod(temporary.c_str(), st.st_mode & 07777) != 0) {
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
                        const std::string& destination, int temporary_fd) {
  std::string final_path = destination.empty() ? temporary : destination;
  if (destination.empty() && final_path.ends_with(kTempSuffix))
    final_path.resize(final_path.size() - kTempSuffix.size());

  struct stat st {};
  const bool stub_known = ::lstat(stub.c_str(), &st) == 0;
  if (!stub_known && errno == ENOENT) {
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
  }

  qlog::Infof("Started File post processing for %s with error %t", temporary, failed);
  base::Error e;
  if (!failed) {
    if (auto err = stub_known ? ModifyProperties(stub, st, temporary) : modifyFileProperties(stub, temporary)) {
      qlog::Errorf("Error while modifying file properties during recall of %s is %v. Recall failed.", final_path, err);
      e = err;
    }
    // One look at the destination serves both of its checks.
    struct stat primary {};
    const bool present = !e && ::lstat(final_path.c_str(), &primary) == 0;
    if (present && (stub_known ? NewerThan(primary, st) : PrimaryNewerThanStub(final_path, stub))) {
      // Edits made after the migration live in this file only: it stays, and the stub and
      // the server's copy, which are older, go.
      qlog::Errorf("File %s on primary volume is newer than its stub %s. Keeping it, removing the stub and the "
                   "server's copy.",
                   final_path, stub);
      if (auto err = removeSmbLock(locks, stub)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
      if (auto err = RemoveStubFile(stub)) {
        qlog::Errorf("Error for removing %s is %v. Recall failed.", stub, err);
        e = err;
      } else {
        if (auto err = Remove(temporary)) qlog::Errorf("Error for removing %s is %v.", temporary, err);
        return {};
      }
    }
    if (!e && present) {
      qlog::Errorf("file %s present on primary volume for recall. Will delete ", final_path);
      if (Remove(final_path))
        qlog::Errorf("Could not delete file %s already present on primary volume before recall. Recall will fail.", final_path);
    }
    if (!e) {
      if (auto err = MoveIntoPlace(temporary, final_path, temporary_fd)) {
        qlog::Errorf("Error for renaming %s is %v. Recall failed.", final_path, err);
        e = err;
      }
    }
    if (!e) {
      if (auto err = removeSmbLock(locks, stub)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
      auto err = RemoveStubFile(stub);
      if (!err) {
        qlog::Infof("File successfully recalled to %s", final_path);
        return {};
      }
      qlog::Errorf("Error for removing %s is %v. Recall failed.", stub, err);
      if (auto undo = Remove(final_path)) qlog::Errorf("Error for removing %s is %v. Duplicate may exist.", final_path, undo);
      e = err;
    }
  }

  // The cleanup: the stub keeps its place, the temporary file goes.
  if (e) qlog::Errorf("Error occured in post processing %s is %v.", temporary, e);
  if (auto err = removeSmbLock(locks, stub)) qlog::Errorf("Error unlocking %s after failed recall with %v.", stub, err);
  auto removed = Remove(temporary);
  qlog::Infof("Try to remove file from primary during adming recall %s", temporary);
  if (removed) {
    qlog::Errorf("Error for removing %s is %v. Recall failed with DUPLICATE files.", temporary, removed);
  } else {
    qlog::Errorf("File removed from primary due to failed recall %s", final_path);
  }
  return e ? e : removed;
}

}  // namespace agents

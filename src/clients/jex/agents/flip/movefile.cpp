#include "clients/jex/agents/flip/movefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/gofmt.h"
#include "base/unique_fd.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 1 << 20;

// Process-wide: a crash test's kill point, set before a flip starts and read by every flip thread.
std::atomic<FlipStepHook> g_hook{nullptr};

using Fd = base::UniqueFd;

base::Error Left(LeftBehind why, std::string text) {
  return base::Error(std::make_shared<MoveLeftBehind>(why, std::move(text)));
}

bool SameFile(const FileIdentity& a, const struct stat& b) { return a.dev == b.st_dev && a.ino == b.st_ino; }

// Whether the open source and its name still show `was`.
bool Unchanged(int fd, const std::string& path, const FileIdentity& was) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(IdentityOf(st) == was)) return false;
  auto named = LstatIdentity(path);
  return named && *named == was;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool HasReadOnlyBits(std::int32_t word) {
  return word != -1 && (static_cast<std::uint32_t>(word) & KbpstatAttributeBits::ReadOnlyBits) != 0;
}

// Copies the whole of `from` to the start of `to` (cut to the copied length), with positioned
// reads and writes, so that a copy can be made again on the same descriptors.
base::Error CopyBytes(int from, int to, const std::string& destination) {
  if (::ftruncate(to, 0) != 0) return base::Error::FromErrno(errno, "truncate", destination);
  std::vector<char> buf(kBlock);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write", destination);
      }
      done += w;
    }
    at += n;
    AtFlipStep(FlipStep::kMoveCopying, destination);
  }
}

// Whether the two open files hold the same `size` bytes.
bool SameBytes(int a, int b, std::int64_t size) {
  std::vector<char> x(kBlock), y(kBlock);
  for (std::int64_t at = 0; at < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kBlock));
    if (::pread(a, x.data(), want, at) != static_cast<ssize_t>(want) ||
        ::pread(b, y.data(), want, at) != static_cast<ssize_t>(want) || std::memcmp(x.data(), y.data(), want) != 0)
      return false;
    at += static_cast<std::int64_t>(want);
  }
  return true;
}

// The source's extended attributes written onto the open copy as the copies write them.
base::Error CopyAttributes(int from, int to) {
  auto xattrs = ReadAllXattrs(from);
  if (!xattrs) return xattrs.error();
  base::Error last;
  for (const XattrEntry& e : *xattrs) {
    if (e.name == kFlipMarkXattr) continue;  // the copy carries its own mark, never its source's
    if (base::Error err = shared::WriteCopiedXattr(to, e.name.c_str(), e.value)) last = std::move(err);
  }
  return last;
}

// Whether `destination` (status `to`) is a whole copy of the open source `in` (identity
// `was`): a regular file with its size, modification time, bytes and attributes (the
// attribute word aside, which the move writes last).
bool IsWholeCopy(int in, const FileIdentity& was, const std::string& destination, const struct stat& to) {
  if (!S_ISREG(to.st_mode) || to.st_size != was.size || !SameTime(to.st_mtim, was.mtime)) return false;
  Fd copy(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (copy.get() < 0 || ::fstat(copy.get(), &opened) != 0 || opened.st_ino != to.st_ino) return false;
  if (!SameBytes(in, copy.get(), was.size)) return false;
  auto mine = ReadAllXattrs(in);
  auto theirs = ReadAllXattrs(copy.get());
  if (!mine || !theirs) return false;
  for (const XattrEntry& e : *mine) {
    if (e.name == KbpstatXattr || e.name == kFlipMarkXattr || e.value.empty()) continue;
    bool found = false;
    for (const XattrEntry& t : *theirs) found = found || (t.name == e.name && t.value == e.value);
    if (!found) return false;
  }
  return true;
}

// Creates the missing directories above destination, from the top down, each with the mode
// and velmark.metadata2 of the directory at the same depth above source.
base::Error CreateParents(const std::string& source, const std::string& destination) {
  std::vector<std::pair<fs::path, fs::path>> missing;  // (destination dir, source dir), deepest first
  fs::path d = fs::path(destination).parent_path();
  fs::path s = fs::path(source).parent_path();
  while (!d.empty() && d != d.root_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Error::FromErrno(errno, "stat", d.string());
    missing.emplace_back(d, s);
    d = d.parent_path();
    s = s.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto& [dir, from] = *it;
    struct stat st {};
    const mode_t mode = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) : 0777;
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Error::FromErrno(errno, "mkdir", dir.string());
    if (auto err = shared::CopyXattr(from.string(), dir.string(), Metadata2Xattr))
      qlog::Errorf("Could not copy %s from %s to %s: %v", Metadata2Xattr, from.string(), dir.string(), err);
  }
  return {};
}

// Removes what an earlier move to `destination` left under its temporary name: a copy the
// flip marked as its own, or a link to `linkTarget` when a link is moved. Anything else of
// that name is a user's and stays; the move is then left behind.
base::Error RemoveLeftover(const std::string& temporary, const std::string& destination,
                           const std::string* linkTarget = nullptr) {
  struct stat st {};
  if (::lstat(temporary.c_str(), &st) != 0) return errno == ENOENT ? base::Error{} : base::Error::FromErrno(errno, "stat", temporary);
  const std::string own = destination.substr(destination.find_last_of('/') + 1);
  bool mine = FlipTemporaryOwnName(AT_FDCWD, temporary) == own;
  if (!mine && linkTarget && S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(temporary.c_str(), target.data(), target.size());
    mine = n >= 0 && target.substr(0, static_cast<std::size_t>(n)) == *linkTarget;
  }
  if (!mine) {
    return Left(LeftBehind::kTaken,
                base::Sprintf("%s, the name a copy to %s is built under, is another file's", temporary, destination));
  }
  // Removed only while it is still the entry examined above.
  const std::optional<FileIdentity> seen = IdentityOf(st);
  if (LstatIdentity(temporary) != seen) return Left(LeftBehind::kTaken, temporary + " changed while it was examined");
  qlog::Infof("Removing %s, left by an earlier move", temporary);
  return RemoveStubFile(temporary);
}

// Renames the finished copy to its name, never over an existing entry.
base::Error Place(const std::string& temporary, const std::string& destination) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {  // a file system without the flag: a new link cannot replace either
    if (::link(temporary.c_str(), destination.c_str()) == 0) {
      ::unlink(temporary.c_str());
      return {};
    }
    e = errno;
  }
  if (e == EEXIST) return Left(LeftBehind::kTaken, "rename " + temporary + " " + destination + ": file exists");
  return base::Error::FromErrno(e, "rename " + temporary, destination);
}

void SyncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOSYS))
    qlog::Errorf("Could not flush folder %s: %v", dir, base::Error::FromErrno(errno, "fsync", dir));
}

// A write lease on an open shadow file, held while the file is checked and removed: it can be
// taken only while nobody else has the file open, and whoever opens it meanwhile breaks it
// (and waits until it is let go, which is soon). A volume that offers no leases leaves it
// unheld, and the checks of size and times stand alone.
class RemovalLease {
 public:
  explicit RemovalLease(int fd) : fd_(fd) {
    // A lease break is signalled with SIGIO, whose default ends the process; the lease is
    // looked at instead. Once per process: a signal's disposition is the process's.
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction was {};
      if (::sigaction(SIGIO, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    });
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      held_ = true;
    } else {
      busy_ = errno == EAGAIN || errno == EBUSY;
    }
  }
  RemovalLease(const RemovalLease&) = delete;
  RemovalLease& operator=(const RemovalLease&) = delete;
  ~RemovalLease() {
    if (held_) (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }
  // Whether another descriptor had the file open when the lease was asked for.
  bool Busy() const { return busy_; }
  // Whether nobody has begun to open the file since the lease was taken.
  bool Undisturbed() const { return !held_ || ::fcntl(fd_, F_GETLEASE) == F_WRLCK; }

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// Whether the open file, now named `aside`, still holds what `was` describes. Its change time
// is the rename's own; a write since the last full check would have had to open the file,
// which the lease shows, and moves its modification time.
bool UnchangedAside(int fd, const std::string& aside, const FileIdentity& was) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != was.dev || st.st_ino != was.ino || st.st_size != was.size ||
      !SameTime(st.st_mtim, was.mtime) || st.st_nlink == 0)
    return false;
  auto named = LstatIdentity(aside);
  return named && named->dev == was.dev && named->ino == was.ino;
}

// Removes the shadow entry open as `in`, named `name` and last seen as `was`, once it shows
// that nobody else has it open and nothing changed it: its name is taken away first (to
// `aside`, unless it already is that), so that nobody who opens it by its name from then on
// writes to a file that is going; then it is checked again and unlinked. An entry that is
// open elsewhere or changed gets its name back and stays, failing with MoveLeftBehind. The
// caller restores what it changed on the entry itself.
base::Error RemoveUnchanged(int in, const std::string& name, const std::string& aside, const FileIdentity& was) {
  auto changed = [&] {
    return Left(LeftBehind::kChanging, base::Sprintf("shadow file %s changed while it was moved", name));
  };
  RemovalLease lease(in);
  if (lease.Busy())
    return Left(LeftBehind::kChanging, base::Sprintf("shadow file %s is open elsewhere; it stays for the next flip", name));
  if (!Unchanged(in, name, was)) return changed();
  if (name != aside) {
    // Marked first: a kill after the rename leaves a file the next flip knows for its own.
    if (auto err = MarkFlipTemporary(in, name.substr(name.find_last_of('/') + 1))) {
      qlog::Errorf("Could not mark %s before its removal: %v", name, err);
      return err;
    }
    auto unmark = [&] {
      if (auto err = UnmarkFlipTemporary(in)) qlog::Errorf("Could not remove the mark from %s: %v", name, err);
    };
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      const int e = errno;
      unmark();
      if (e == EEXIST) return Left(LeftBehind::kTaken, "rename " + name + " " + aside + ": an earlier move's entry is in the way");
      return base::Error::FromErrno(e, "rename " + name, aside);
    }
    AtFlipStep(FlipStep::kMoveAside, aside);
  }
  auto giveNameBack = [&](base::Error err) {
    if (name == aside) return err;
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      qlog::Errorf("Could not give %s its name %s back: %v; the next flip does", aside, name,
                   base::Error::FromErrno(errno, "rename", aside));
      return err;
    }
    if (auto e = UnmarkFlipTemporary(in)) qlog::Errorf("Could not remove the mark from %s: %v", name, e);
    return err;
  };
  if (!UnchangedAside(in, aside, was) || !lease.Undisturbed()) return giveNameBack(changed());
  AtFlipStep(FlipStep::kMoveChecked, aside);
  if (::unlink(aside.c_str()) != 0) {
    auto err = base::Error::FromErrno(errno, "remove", name);
    qlog::Errorf("Error while deleting shadow file %s err: %s", name, err);
    return giveNameBack(err);
  }
  if (!lease.Undisturbed())  // an open that began before the name went, and lasted past the check
    qlog::Errorf("Shadow file %s was opened by another process while it was removed", name);
  SyncFolder(Parent(name));
  AtFlipStep(FlipStep::kMoveSourceRemoved, name);
  return {};
}

// The last steps of a move whose copy is in place at `destination`: its attribute word, the
// source's check and its removal. A source that changed meanwhile stays, and the copy, which
// lacks its newest bytes, is removed again unless it changed too.
base::Error Finish(int in, const std::string& source, const std::string& destination, FileIdentity was,
                   std::int32_t word) {
  if (word != -1 && setStatXattr(destination.c_str(), word))
    qlog::Errorf("Could not restore file attributes for file %s to  file %s", source, destination);
  // Under its own name the copy is no temporary any more.
  if (auto err = UnmarkFlipTemporary(destination)) qlog::Errorf("Could not remove the copy's mark from %s: %v", destination, err);
  const std::optional<FileIdentity> placed = LstatIdentity(destination);
  auto keepSourceOnly = [&](base::Error err) {
    if (placed && LstatIdentity(destination) == placed) {
      if (auto undo = RemoveStubFile(destination)) qlog::Errorf("Could not remove the copy %s: %v", destination, undo);
    }
    return err;
  };
  auto changed = [&] {
    return keepSourceOnly(Left(LeftBehind::kChanging, base::Sprintf("shadow file %s changed while it was moved", source)));
  };

  if (!Unchanged(in, source, was)) return changed();
  const bool readOnly = HasReadOnlyBits(word);
  if (readOnly) {
    // The volume refuses to remove a read-only file: its bits go first, and the identity it
    // then shows (a new change time) is what must still hold at the unlink.
    if (RemoveReadOnlyProperty(in, word)) {
      qlog::Errorf("Unable to remove ro for file %s", source);
      return keepSourceOnly(base::Error::New("Unable to remove ro bit "));
    }
    struct stat now {};
    if (::fstat(in, &now) != 0 || now.st_size != was.size || !SameTime(now.st_mtim, was.mtime)) {
      (void)RestoreReadOnlyBits(in, source, static_cast<std::uint32_t>(word));
      return changed();
    }
    was = IdentityOf(now);
  }
  if (auto err = RemoveUnchanged(in, source, FlipTemporaryName(source), was)) {
    if (readOnly) (void)RestoreReadOnlyBits(in, source, static_cast<std::uint32_t>(word));
    return keepSourceOnly(err);
  }
  return {};
}

base::Error MoveRegular(const std::string& source, const std::string& destination, PrimaryCopies& copies,
                        const shared::TimeStampPair* times) {
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat from {};
  if (in.get() < 0 || ::fstat(in.get(), &from) != 0) {
    auto err = base::Error::FromErrno(errno, "open", source);
    qlog::Errorf("Error while opening file in shadow %s err: %s", source, err);
    return err;
  }
  if (!S_ISREG(from.st_mode)) return Left(LeftBehind::kNotRegular, source + " is not a regular file");
  FileIdentity was = IdentityOf(from);
  const std::int32_t word = ReadKbpstatWord(in.get()).word;
  const shared::TimeStampPair stamps = times ? *times : StatTimes(from);

  struct stat to {};
  if (::lstat(destination.c_str(), &to) == 0) {
    if (SameFile(was, to))
      return Left(LeftBehind::kTaken, "refusing to move " + source + " onto itself (" + destination + ")");
    if (IsWholeCopy(in.get(), was, destination, to)) {
      qlog::Infof("%s already holds the copy of %s; finishing its move", destination, source);
      // The source's read-only bits are cleared just before its unlink, after the copy got
      // them: a copy that has them keeps them.
      std::int32_t full = word;
      if (const std::int32_t there = GetExtendedAttributeValue(destination.c_str()); word != -1 && there != -1)
        full = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) |
                                         (static_cast<std::uint32_t>(there) & KbpstatAttributeBits::ReadOnlyBits));
      return Finish(in.get(), source, destination, was, full);
    }
    auto err = Left(LeftBehind::kTaken, "open " + destination + ": file exists");
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  if (errno != ENOENT) {
    auto err = base::Error::FromErrno(errno, "stat", destination);
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  const std::string temporary = FlipTemporaryName(destination);
  base::Error err = CreateParents(source, destination);
  if (!err) err = RemoveLeftover(temporary, destination);
  // The folder is on the record before a copy can be in it.
  if (!err) err = copies.Note(destination);
  if (err) {
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  // Marked before it has its temporary name, so that whoever meets it knows it for the flip's copy.
  auto created = copies.CreateMarked(temporary, destination.substr(destination.find_last_of('/') + 1));
  if (!created) {
    err = created.error();
    if (err.Errno() == EEXIST) err = Left(LeftBehind::kTaken, "rename to " + temporary + ": file exists");
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  Fd out = std::move(*created);
  // From here the temporary file is ours alone; a failure removes it again.
  auto discard = [&](base::Error e) {
    (void)out.Close();
    if (auto undo = RemoveStubFile(temporary)) qlog::Errorf("Could not remove the partial copy %s: %v", temporary, undo);
    return e;
  };

  bool whole = false;
  for (int copy = 0; copy < kMoveCopies && !whole; ++copy) {
    if (copy > 0) qlog::Errorf("Shadow file %s changed while it was copied; copying it again", source);
    if (auto e = CopyBytes(in.get(), out.get(), temporary)) {
      qlog::Errorf("Error while cooying into new file in primary %s err: %s", destination, e);
      return discard(e);
    }
    if (auto e = CopyAttributes(in.get(), out.get())) {
      qlog::Errorf("Error while copying all atributes from %s to %s ", source, destination);
      return discard(e);
    }
    // The copied record carries the source's read-only bits, which would refuse the rename;
    // they come back with the attribute word once the copy is in place.
    if (HasReadOnlyBits(word)) {
      if (auto e = RemoveReadOnlyProperty(out.get(), word)) return discard(e);
    }
    // The walk's access time, from before this move read the file; the modification time of
    // the source as it is copied, which a write since the walk moved on: a copy never shows an
    // older time than its bytes, and the next move knows it again for the whole copy.
    shared::TimeStampPair copied = stamps;
    copied[1] = shared::FileTime{was.mtime.tv_sec, was.mtime.tv_nsec};
    if (auto e = shared::SetFileTimeStamps(out.get(), temporary, copied)) {
      qlog::Errorf("Error while setting access time for file %s with error %v ", temporary, e);
      return discard(e);
    }
    if (::fsync(out.get()) != 0) return discard(base::Error::FromErrno(errno, "fsync", temporary));
    AtFlipStep(FlipStep::kMoveCopied, destination);
    struct stat now {};
    if (::fstat(in.get(), &now) != 0) return discard(base::Error::FromErrno(errno, "stat", source));
    whole = Unchanged(in.get(), source, was);
    was = IdentityOf(now);
  }
  if (!whole) {
    return discard(Left(LeftBehind::kChanging,
                        base::Sprintf("shadow file %s changed each of the %d times it was copied", source, kMoveCopies)));
  }
  if (base::Error err = out.Close(temporary)) return discard(err);
  if (auto e = Place(temporary, destination)) {
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, e);
    return discard(e);
  }
  SyncFolder(Parent(destination));
  AtFlipStep(FlipStep::kMovePlaced, destination);
  return Finish(in.get(), source, destination, was, word);
}

base::Result<std::string> ReadLink(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", path));
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// A link is made again at the destination with the same target; the target is never looked at.
base::Error MoveLink(const std::string& source, const std::string& destination, const struct stat& seen,
                     const shared::TimeStampPair* times) {
  auto target = ReadLink(source);
  if (!target) {
    qlog::Errorf("Error while opening file in shadow %s err: %s", source, target.error());
    return target.error();
  }
  const FileIdentity was = IdentityOf(seen);
  struct stat to {};
  if (::lstat(destination.c_str(), &to) == 0) {
    auto there = S_ISLNK(to.st_mode) ? ReadLink(destination) : base::Result<std::string>(base::Fail(base::Error::New("")));
    if (!there || *there != *target) return Left(LeftBehind::kTaken, "symlink " + destination + ": file exists");
    qlog::Infof("%s already holds the link %s; finishing its move", destination, source);
  } else {
    const std::string temporary = FlipTemporaryName(destination);
    base::Error err = CreateParents(source, destination);
    if (!err) err = RemoveLeftover(temporary, destination, &*target);
    if (!err && ::symlink(target->c_str(), temporary.c_str()) != 0) err = base::Error::FromErrno(errno, "symlink", temporary);
    if (!err) {
      err = SetTimesNoFollow(temporary, times ? *times : StatTimes(seen));
      AtFlipStep(FlipStep::kMoveCopied, destination);
      if (!err) err = Place(temporary, destination);
      if (err) (void)::unlink(temporary.c_str());
    }
    if (err) {
      qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
      return err;
    }
    SyncFolder(Parent(destination));
    AtFlipStep(FlipStep::kMovePlaced, destination);
  }
  auto now = ReadLink(source);
  if (LstatIdentity(source) != was || !now || *now != *target)
    return Left(LeftBehind::kChanging, base::Sprintf("shadow link %s changed while it was moved; both are kept", source));
  AtFlipStep(FlipStep::kMoveChecked, source);
  if (::unlink(source.c_str()) != 0) {
    auto err = base::Error::FromErrno(errno, "remove", source);
    qlog::Errorf("Error while deleting shadow file %s err: %s", source, err);
    return err;
  }
  SyncFolder(Parent(source));
  AtFlipStep(FlipStep::kMoveSourceRemoved, source);
  return {};
}

}  // namespace

std::optional<LeftBehind> LeftBehindBy(const base::Error& err) {
  if (const auto* left = err.As<MoveLeftBehind>()) return left->why;
  return std::nullopt;
}

std::string FlipTemporaryName(const std::string& destination) {
  const auto slash = destination.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : destination.substr(0, slash + 1);
  return dir + FlipTemporaryNameOf(slash == std::string::npos ? destination : destination.substr(slash + 1));
}

base::Error ResumeMove(const std::string& aside, const std::string& ownName, const std::string& primaryDir,
                       PrimaryCopies& copies, const shared::TimeStampPair& times) {
  const std::string dir = Parent(aside);
  Fd in(::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat seen {};
  if (in.get() < 0 || ::fstat(in.get(), &seen) != 0) return base::Error::FromErrno(errno, "open", aside);
  if (!S_ISREG(seen.st_mode)) return Left(LeftBehind::kNotRegular, aside + " is not a regular file");
  const FileIdentity was = IdentityOf(seen);
  // The file opened is the one whose mark was read: the mark names the inode its name shows.
  if (FlipTemporaryOwnName(AT_FDCWD, aside) != ownName || !Unchanged(in.get(), aside, was))
    return Left(LeftBehind::kChanging, base::Sprintf("%s changed while it was examined", aside));

  const std::string destination = primaryDir + "/" + ownName;
  struct stat to {};
  if (::lstat(destination.c_str(), &to) == 0 && !SameFile(was, to) && IsWholeCopy(in.get(), was, destination, to)) {
    qlog::Infof("%s already holds the copy of %s; finishing its move", destination, aside);
    return RemoveUnchanged(in.get(), aside, aside, was);
  }
  const std::string source = dir + "/" + ownName;
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, source.c_str(), RENAME_NOREPLACE) != 0) {
    const int e = errno;
    if (e == EEXIST)
      return Left(LeftBehind::kTaken, "rename " + aside + " " + source + ": its name is taken by another entry");
    return base::Error::FromErrno(e, "rename " + aside, source);
  }
  if (auto err = UnmarkFlipTemporary(in.get())) qlog::Errorf("Could not remove the mark from %s: %v", source, err);
  (void)in.Close();
  qlog::Infof("%s, left by an earlier move, has its name %s back", aside, source);
  SyncFolder(dir);
  return MoveFile(source, destination, copies, &times);
}

base::Error MoveFile(const std::string& source, const std::string& destination, PrimaryCopies& copies,
                     const shared::TimeStampPair* times) {
  struct stat seen {};
  if (::lstat(source.c_str(), &seen) != 0) {
    auto err = base::Error::FromErrno(errno, "open", source);
    qlog::Errorf("Error while opening file in shadow %s err: %s", source, err);
    return err;
  }
  if (S_ISLNK(seen.st_mode)) return MoveLink(source, destination, seen, times);
  if (!S_ISREG(seen.st_mode)) return Left(LeftBehind::kNotRegular, source + " is not a regular file");
  return MoveRegular(source, destination, copies, times);
}

base::Error movefilesetatime(const std::string& source, const std::string& destination, PrimaryCopies& copies,
                             const shared::TimeStampPair& times) {
  if (auto err = MoveFile(source, destination, copies, &times)) {
    qlog::Errorf("Error while moving file from %s to %s with err %v ", source, destination, err);
    return err;
  }
  qlog::Infof("Moved file %s to %s ", source, destination);
  return {};
}

std::optional<FileIdentity> LstatIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

shared::TimeStampPair StatTimes(const struct stat& st) {
  return {shared::FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec}, shared::FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
}

base::Error SetTimesNoFollow(const std::string& path, const shared::TimeStampPair& times) {
  const struct timespec ts[2] = {times[0].Timespec(), times[1].Timespec()};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Error::FromErrno(errno, "utimensat", path);
  return {};
}

void SetFlipStepHook(FlipStepHook hook) { g_hook.store(hook); }

void AtFlipStep(FlipStep step, const std::string& path) {
  if (FlipStepHook hook = g_hook.load(std::memory_order_relaxed)) hook(step, path);
}

}  // namespace agents

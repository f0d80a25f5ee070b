#include "clients/jex/agents/flip/copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/file_identity.h"
#include "base/gofmt.h"
#include "base/write_all.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

using Fd = base::UniqueFd;
using base::FileIdentity;
using base::IdentityOf;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kSystemFolder = "._VELMARK";

// The folder `rel` below the open root `root` ("" for the root itself), opened one element
// at a time without following a link. An invalid descriptor with errno set when it cannot be.
Fd OpenBelow(int root, const std::string& rel) {
  Fd dir(::openat(root, ".", kFolderFlags));
  std::size_t at = 0;
  while (dir.get() >= 0 && at < rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string name = rel.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return Fd();
    }
    dir = Fd(::openat(dir.get(), name.c_str(), kFolderFlags));
  }
  return dir;
}

// The entry `name` of the open folder `dir` removed while it is still `seen`; a file the
// volume refuses to remove for its read-only bits loses them first.
base::Error UnlinkExamined(int dir, const std::string& name, const FileIdentity& seen) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return base::Error::FromErrno(errno, "stat", name);
  if (!(IdentityOf(now) == seen)) return base::Error::New(name + " changed while it was examined");
  if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
  if (errno != EPERM && errno != EACCES) return base::Error::FromErrno(errno, "remove", name);
  return RemoveStubFile("/proc/self/fd/" + std::to_string(dir) + "/" + name);
}

// The names in the open folder `dir` that begin with `prefix`; false in `read` when it could
// not be read whole.
std::vector<std::string> NamesIn(int dir, std::string_view prefix, bool& read) {
  std::vector<std::string> names;
  const int fd = ::openat(dir, ".", kFolderFlags);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    read = false;
    return names;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    errno = 0;
  }
  read = errno == 0;
  ::closedir(d);
  return names;
}

void SyncFolder(int dir, const std::string& path) {
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOSYS)
    qlog::Errorf("Could not flush folder %s: %v", path, base::Error::FromErrno(errno, "fsync", path));
}

// The marked copies in the open folder `dir` (named `path`) removed; false when one stayed.
bool RemoveMarkedCopies(int dir, const std::string& path) {
  bool all = true;
  const std::vector<std::string> names = NamesIn(dir, kFlipTemporaryPrefix, all);
  if (!all) qlog::Errorf("Could not read folder %s for copies left by earlier moves", path);
  for (const std::string& name : names) {
    // Examined, proven the flip's own by its mark, and unlinked only while it is still that file.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::optional<std::string> own = FlipTemporaryOwnName(dir, name);
    if (!own) continue;  // a user's file of that shape of name
    qlog::Infof("Removing %s/%s, a copy of %s left by an earlier move", path, name, *own);
    if (auto err = UnlinkExamined(dir, name, IdentityOf(st))) {
      qlog::Errorf("Could not remove %s/%s: %v", path, name, err);
      all = false;
    }
  }
  return all;
}

// Whether the entry of "._VELMARK" with status `st` is a file made for a copy that a kill
// left before it had its temporary name: empty, one link, a regular file.
bool NewCopyLeftover(const std::string& name, const struct stat& st) {
  return name.starts_with(kNewCopyPrefix) && name.size() > kNewCopyPrefix.size() && S_ISREG(st.st_mode) &&
         st.st_size == 0 && st.st_nlink == 1;
}

}  // namespace

PrimaryCopies::PrimaryCopies(std::string root) : given_(root), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool PrimaryCopies::RemoveCopiesIn(const std::string& folder) {
  std::string rel;
  if (folder != root_) {
    if (!folder.starts_with(root_ + "/")) {
      qlog::Errorf("Not looking for copies in %s: it is not below %s", folder, root_);
      return false;
    }
    rel = folder.substr(root_.size() + 1);
  }
  Fd root(::open(root_.c_str(), kFolderFlags));
  Fd dir = root.get() < 0 ? Fd() : OpenBelow(root.get(), rel);
  if (dir.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;  // no folder there: no copy
    qlog::Errorf("Could not open folder %s for copies left by earlier moves: %v", folder,
                 base::Error::FromErrno(errno, "open", folder));
    return false;
  }
  return RemoveMarkedCopies(dir.get(), folder);
}

void PrimaryCopies::RemoveLeftovers() {
  const std::string system = root_ + "/" + kSystemFolder;
  Fd sys(::open(system.c_str(), kFolderFlags));
  if (sys.get() < 0) {
    if (errno != ENOENT)
      qlog::Errorf("Could not open %s for copies left by earlier moves: %v", system, base::Error::FromErrno(errno, "open", system));
    return;
  }
  // Files made for copies that never got their temporary name.
  {
    bool read = true;
    const std::vector<std::string> names = NamesIn(sys.get(), kNewCopyPrefix, read);
    for (const std::string& name : names) {
      struct stat st {};
      if (::fstatat(sys.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !NewCopyLeftover(name, st)) continue;
      qlog::Infof("Removing %s/%s, made for a copy by an earlier move", system, name);
      if (auto err = UnlinkExamined(sys.get(), name, IdentityOf(st))) qlog::Errorf("Could not remove %s/%s: %v", system, name, err);
    }
  }
  // The recorded folders: entries ended by a NUL byte; a tail without one is no entry.
  const std::string record(kCopyFoldersRecord);
  Fd in(::openat(sys.get(), record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno != ENOENT) qlog::Errorf("Could not read %s/%s: %v", system, record, base::Error::FromErrno(errno, "open", record));
    return;
  }
  struct stat seen {};
  if (::fstat(in.get(), &seen) != 0 || !S_ISREG(seen.st_mode)) return;
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      qlog::Errorf("Could not read %s/%s: %v", system, record, base::Error::FromErrno(errno, "read", record));
      return;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  bool all = true;
  for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string rel = text.substr(at, end - at);
    all = RemoveCopiesIn(rel == "." ? root_ : root_ + "/" + rel) && all;
  }
  if (!all) {
    qlog::Errorf("Keeping %s/%s: a folder it names may still hold a copy left by an earlier move", system, record);
    return;
  }
  if (auto err = UnlinkExamined(sys.get(), record, IdentityOf(seen))) {
    qlog::Errorf("Could not remove %s/%s: %v", system, record, err);
    return;
  }
  noted_.clear();
  SyncFolder(sys.get(), system);
}

base::Error PrimaryCopies::Note(const std::string& destination) {
  const auto slash = destination.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : destination.substr(0, slash);
  std::string rel = ".";
  if (folder != root_) {
    if (!folder.starts_with(root_ + "/")) return base::Error::New(base::Sprintf("%s is not below %s", destination, root_));
    rel = folder.substr(root_.size() + 1);
  }
  if (noted_.contains(rel)) return {};
  const std::string system = root_ + "/" + kSystemFolder;
  Fd sys(::open(system.c_str(), kFolderFlags));
  if (sys.get() < 0) return base::Error::FromErrno(errno, "open", system);
  const std::string record(kCopyFoldersRecord);
  Fd out(::openat(sys.get(), record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return base::Error::FromErrno(errno, "open", system + "/" + record);
  const std::string entry = rel + '\0';
  if (auto err = base::WriteAll(out.get(), entry, system + "/" + record)) return err;
  if (::fsync(out.get()) != 0) return base::Error::FromErrno(errno, "fsync", system + "/" + record);
  SyncFolder(sys.get(), system);
  noted_.insert(rel);
  return {};
}

base::Result<base::UniqueFd> PrimaryCopies::CreateMarked(const std::string& temporary, std::string_view ownName) {
  const std::string system = root_ + "/" + kSystemFolder;
  Fd sys(::open(system.c_str(), kFolderFlags));
  if (sys.get() < 0) return base::Fail(base::Error::FromErrno(errno, "open", system));
  std::string name;
  Fd out;
  for (int attempt = 0; out.get() < 0; ++attempt) {
    name = base::Sprintf("%s%d-%d", kNewCopyPrefix, static_cast<int>(::getpid()), next_++);
    out = Fd(::openat(sys.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // A name an earlier process of the same id left is passed over; the next flip removes it.
    if (out.get() < 0 && (errno != EEXIST || attempt >= 100))
      return base::Fail(base::Error::FromErrno(errno, "open", system + "/" + name));
  }
  auto discard = [&](base::Error err) -> base::Result<base::UniqueFd> {
    if (::unlinkat(sys.get(), name.c_str(), 0) != 0)
      qlog::Errorf("Could not remove %s/%s: %v", system, name, base::Error::FromErrno(errno, "remove", name));
    return base::Fail(std::move(err));
  };
  if (auto err = MarkFlipTemporary(out.get(), ownName)) return discard(err);
  if (::renameat2(sys.get(), name.c_str(), AT_FDCWD, temporary.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {  // a file system without the flag: a new link cannot replace either
      if (::linkat(sys.get(), name.c_str(), AT_FDCWD, temporary.c_str(), 0) == 0) {
        (void)::unlinkat(sys.get(), name.c_str(), 0);
        return out;
      }
      e = errno;
    }
    return discard(base::Error::FromErrno(e, "rename " + system + "/" + name, temporary));
  }
  return out;
}

}  // namespace agents

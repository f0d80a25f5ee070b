#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace base {
namespace {

// A file system that cannot lock a folder (some network ones refuse a lock on a descriptor not
// open for writing) is written to unlocked rather than not at all.
bool CannotLock(int err) { return err == EBADF || err == ENOLCK || err == EOPNOTSUPP || err == EINVAL; }

}  // namespace

std::string WholeFileTemporary(const std::string& path) { return path + ".tmp"; }

Error WriteWholeFile(const std::string& path, std::string_view data, mode_t mode, WholeFileMode how) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return Error::FromErrno(EISDIR, "open", path);
  const std::string tmp_name = WholeFileTemporary(name);
  const std::string tmp = WholeFileTemporary(path);

  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Error::FromErrno(errno == ELOOP ? ENOTDIR : errno, "open", path);
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (CannotLock(errno)) break;
    return Error::FromErrno(errno, "lock", folder);
  }
  // Given up on return, even while a child forked meanwhile still holds the descriptor.
  const struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{dir.get()};

  // Under the lock no other writer has a temporary here: what holds the name is a leftover.
  if (::unlinkat(dir.get(), tmp_name.c_str(), 0) != 0 && errno != ENOENT) return Error::FromErrno(errno, "remove", tmp);
  UniqueFd file(::openat(dir.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return Error::FromErrno(errno, "open", path);
  Error err;
  if (how == WholeFileMode::kExact && ::fchmod(file.get(), mode) != 0) err = Error::FromErrno(errno, "chmod", path);
  if (!err) err = WriteAll(file.get(), data, path);
  if (!err && ::fsync(file.get()) != 0) err = Error::FromErrno(errno, "sync", path);
  if (Error closed = file.Close(path); closed && !err) err = closed;
  if (!err && ::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) != 0) {
    err = Error::FromErrno(errno, "rename", tmp);
  }
  if (err) {
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return err;
  }
  // The rename is durable once the folder is; a file system that cannot sync a folder has
  // nothing more to give.
  (void)::fsync(dir.get());
  return {};
}

}  // namespace base

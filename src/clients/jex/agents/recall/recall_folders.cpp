#include "clients/jex/agents/recall/recall_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace agents {
namespace {

// The device and inode that `path` (or, with an empty path, `fd`) names as the kernel knows
// it now: no request to the volume beyond the lookups of names it no longer holds.
bool Identity(int fd, const char* path, dev_t* dev, ino_t* ino) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC | (*path == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(fd, path, flags, STATX_TYPE | STATX_INO, &sx) != 0 || !S_ISDIR(sx.stx_mode)) return false;
  *dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  *ino = sx.stx_ino;
  return true;
}

}  // namespace

RecallFolders::Open::~Open() { ::close(fd); }

RecallFolders::Use& RecallFolders::Use::operator=(Use&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    open_ = std::move(other.open_);
    other.owner_ = nullptr;
  }
  return *this;
}

int RecallFolders::Use::fd() const { return open_ ? open_->fd : -1; }

void RecallFolders::Use::Release() {
  if (owner_ && open_) owner_->Release(open_);
  owner_ = nullptr;
  open_.reset();
}

base::Result<RecallFolders::Use> RecallFolders::Take(const std::string& path) {
  std::shared_ptr<Open> known;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(path);
    if (it != open_.end()) {
      known = it->second;
      ++known->uses;
    }
  }
  if (known) {
    dev_t dev{};
    ino_t ino{};
    if (Identity(AT_FDCWD, path.c_str(), &dev, &ino) && dev == known->dev && ino == known->ino) return Use(this, known);
    Release(known);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  dev_t dev{};
  ino_t ino{};
  if (!Identity(fd, "", &dev, &ino)) {
    const int e = errno ? errno : ENOTDIR;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(e, "stat", path));
  }
  auto open = std::make_shared<Open>(path, fd, dev, ino);
  std::lock_guard lock(mu_);
  open->uses = 1;
  // A folder now named by the path takes the entry; recalls still using one it replaces keep
  // theirs until they end.
  open_[path] = open;
  return Use(this, open);
}

void RecallFolders::Release(const std::shared_ptr<Open>& open) {
  std::lock_guard lock(mu_);
  if (--open->uses != 0) return;
  auto it = open_.find(open->path);
  if (it != open_.end() && it->second == open) open_.erase(it);
}

std::size_t RecallFolders::OpenCount() {
  std::lock_guard lock(mu_);
  return open_.size();
}

RecallFolders& RecallFolderTable() {
  static auto* folders = new RecallFolders;  // for the process's life: recalls may run until exit
  return *folders;
}

}  // namespace agents

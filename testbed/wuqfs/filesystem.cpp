/*
 * Serves a FUSE file system over a backing folder, where each top-level name is a volume and every
 * other request is replayed on the backing file through backing_fd_. Per-file data the backing
 * file system cannot keep, such as attribute bits, creation time and extended attributes, lives in
 * a NodeStore record keyed by device and inode number, reset when a name is newly made and dropped
 * when the last name goes. Control files in virtual_ are served before the backing folder, and the
 * WUQ_CHECK macro asks Controls at the start of most operations whether to fail, kill the caller
 * or hold it. Open and Create store a Handle in fi->fh that later calls on the open file read and
 * Release deletes. Operations routes each libfuse callback to the FileSystem found as the
 * context's private data.
 */
#include "filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kernel_caching.h"
#include "kbpstat_record.h"

namespace wuqfs {
namespace {

// Never stored: Getxattr builds this record from the backing file's status and its stored record
// on each read, and a write is parsed into times and attribute bits.
constexpr const char* kKbpstat = "velmark.kbpstat";
// Treated as always present: Getxattr falls back to a generated value, Listxattr always names it
// and removing it never fails.
constexpr const char* kMetadata2 = "velmark.metadata2";
constexpr std::size_t kXattrMax = 65536;
// Files with at least this much storage are freed after their unlink returns (see LateFrees).
constexpr off_t kLateFreeBytes = 8 << 20;

FileSystem* Self() { return static_cast<FileSystem*>(fuse_get_context()->private_data); }

std::uint64_t NowSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The parent relative to the backing folder: "VOL1/a/b" gives "VOL1/a", and "VOL1", having no
// slash, gives ".", the backing folder.
std::string ParentRel(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

// Copies `value` out as getxattr does: its size for a size query, ERANGE when it does not fit.
int ReplyValue(const std::string& value, char* out, std::size_t size) {
  // A size of 0 asks only for the length. For a 4-byte value, size 2 gives -ERANGE and size 8
  // copies 4 bytes and returns 4.
  if (size == 0) return static_cast<int>(value.size());
  if (size < value.size()) return -ERANGE;
  std::memcpy(out, value.data(), value.size());
  return static_cast<int>(value.size());
}

}  // namespace

// Open on a control file sets only virt and leaves fd at -1; Open and Create on a backing file set
// only fd. The Handle lives in fi->fh until Release deletes it.
struct FileSystem::Handle {
  int fd = -1;
  std::unique_ptr<VirtualHandle> virt;
};

// The backing descriptor of an open file the request names, or -1.
int FileSystem::OpenFd(const fuse_file_info* fi) {
  // A control file's handle has fd -1, so callers fall back to the path.
  return fi && fi->fh ? reinterpret_cast<const Handle*>(fi->fh)->fd : -1;
}

// Fails with a message in `error`. Steps run in order: the backing folder must open before the
// state folder is made in it, and ManageFiles is built last, from the virtual files and the loaded
// volumes.
std::unique_ptr<FileSystem> FileSystem::Create(const Options& options, std::string* error) {
  int fd = open(options.backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open backing folder " + options.backing + ": " + std::strerror(errno);
    return nullptr;
  }
  // EEXIST is accepted so that a later start reuses the state already kept there.
  if (mkdirat(fd, kStateDirName, 0700) != 0 && errno != EEXIST) {
    *error = "cannot make state folder: " + std::string(std::strerror(errno));
    close(fd);
    return nullptr;
  }
  std::unique_ptr<FileSystem> fs(new FileSystem(options, fd));
  // Load reports a negative errno, hence strerror(-rc). From here on the FileSystem's destructor
  // closes the backing descriptor.
  if (int rc = fs->volumes_->Load(); rc != 0) {
    *error = "cannot load volumes or write " + options.mtab + ": " + std::strerror(-rc);
    return nullptr;
  }
  Controls* controls = &fs->controls_;
  // The control file is not listed but opens by its name; writes go to Apply and reads show
  // Describe.
  fs->virtual_.Add(kControlPath,
                   std::make_shared<CommandFile>([controls](std::string_view text) { return controls->Apply(text); },
                                                 [controls] { return controls->Describe(); }),
                   /*listed=*/false);
  OpCounts* counts = &fs->op_counts_;
  fs->virtual_.Add(kOpCountsPath,
                   std::make_shared<CommandFile>(
                       [counts](std::string_view text) -> std::string {
                         while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
                         if (text != "reset") return "unknown command";
                         counts->Reset();
                         return "";
                       },
                       [counts] { return counts->Describe(); }),
                   /*listed=*/false);
  fs->manage_ = std::make_unique<ManageFiles>(fs->virtual_, *fs->volumes_, options.backing, options.mount_point);
  return fs;
}

FileSystem::FileSystem(const Options& options, int backing_fd)
    : options_(options), backing_fd_(backing_fd),
      store_(std::make_unique<NodeStore>(options.backing + "/" + kStateDirName)),
      volumes_(std::make_unique<Volumes>(backing_fd, options.mount_point, options.mtab, kStateDirName)) {}

FileSystem::~FileSystem() { close(backing_fd_); }

// Leading slashes are dropped; "/" gives a Where with an empty volume. For "/VOL1/a/b" rel is
// "VOL1/a/b", volume "VOL1" and top false, and for "/VOL1" top is true. rel and volume point into
// `path` and last only as long as it does.
FileSystem::Where FileSystem::Locate(const char* path) const {
  Where w;
  while (*path == '/') ++path;
  if (*path == '\0') return w;
  std::string_view p(path);
  w.rel = path;
  std::size_t slash = p.find('/');
  w.volume = p.substr(0, slash);
  w.top = slash == std::string_view::npos;
  return w;
}

// The state folder sits at the backing root where a volume would, so it and all below it are
// refused.
bool FileSystem::Hidden(const Where& w) const { return w.volume == kStateDirName; }

// Does not follow a link, so the key is that of the link itself; the stat is handed back only when
// `st` is given.
int FileSystem::KeyOf(const char* rel, NodeKey* key, struct stat* st) const {
  struct stat local;
  struct stat* s = st ? st : &local;
  if (fstatat(backing_fd_, rel, s, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  *key = NodeKey{static_cast<std::uint64_t>(s->st_dev), static_cast<std::uint64_t>(s->st_ino)};
  return 0;
}

bool FileSystem::ReadOnlyKey(NodeKey key) { return (store_->Attributes(key) & kReadOnlyBits) != 0; }

// A name that cannot be stated counts as not read-only, and the caller's own system call then
// reports the error.
bool FileSystem::ReadOnly(const char* rel) {
  NodeKey key;
  return KeyOf(rel, &key) == 0 && ReadOnlyKey(key);
}

// A file just made: whatever an earlier file of the same inode left is forgotten, and its
// creation time is now.
void FileSystem::FreshNode(const char* rel, int fd) {
  NodeKey key;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    key = NodeKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  } else if (KeyOf(rel, &key) != 0) {
    return;
  }
  store_->Update(
      key,
      [](Node& n) {
        n = Node{};
        n.created = NowSeconds();
        return 0;
      },
      true);
}

// The path of a request, or "" for one on an open file whose name is gone (the library then
// hands no path: hard_remove, a file unlinked or renamed over while open).
const char* Named(const char* path) { return path ? path : ""; }

// Kills the process that sent the current request; the request then fails unserved.
int KillCaller() {
  ::kill(fuse_get_context()->pid, SIGKILL);
  return -EINTR;
}

// Returns from the enclosing method when Controls gives a nonzero result; __VA_OPT__ passes the
// attribute name only when one is given. It runs before any other check, so rules see requests on
// hidden or missing paths too.
#define WUQ_CHECK(op, path, ...)                                                       \
  if (int rc_ = controls_.Check(op, Named(path) __VA_OPT__(, ) __VA_ARGS__); rc_ != 0) \
  return rc_ == Controls::kKillCaller ? KillCaller() : rc_

void* FileSystem::Init(fuse_conn_info* conn, fuse_config* cfg) {
  // Read replies may then hand the kernel a backing descriptor instead of copied bytes; see
  // ReadBuf.
  splice_reads_ = (conn->capable & FUSE_CAP_SPLICE_WRITE) != 0;
  if (splice_reads_) conn->want |= FUSE_CAP_SPLICE_WRITE;  // read replies (ReadBuf)
  conn->max_read = kMaxRead;
  // A read is served without asking for the file's attributes first: every open drops the
  // cached pages (no keep_cache) and a read past the size the kernel knows asks anyway, so
  // the check per read bought nothing but one more request.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // use_ino makes the backing inode numbers visible. hard_remove means a file unlinked while open
  // has no hidden name, so later calls on it get a null path; hence Named and the -ESTALE returns.
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->attr_timeout = 0;     // times and sizes change through attribute writes too
  cfg->negative_timeout = 0;
  cfg->entry_timeout = static_cast<double>(kEntryKept.count());
  // Tells the process waiting on ready_fd that the mount is up, once; its failure is ignored, and
  // the descriptor is set to -1 so it is not used again.
  if (options_.ready_fd >= 0) {
    ssize_t ignored = write(options_.ready_fd, "ready\n", 6);
    (void)ignored;
    close(options_.ready_fd);
    options_.ready_fd = -1;
  }
  return this;
}

void FileSystem::Destroy() { volumes_->Forget(); }

int FileSystem::Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  WUQ_CHECK("getattr", path);
  // An open handle comes first because, with hard_remove, the path may be null; a control file's
  // handle falls through to its path.
  if (fi && fi->fh) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (h->fd >= 0) return fstat(h->fd, st) == 0 ? 0 : -errno;
  }
  if (!path) return -ESTALE;
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  // Control files and folders shadow any backing entry of the same name.
  if (auto vf = virtual_.File(path)) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | vf->Mode();
    st->st_nlink = 1;
    return 0;
  }
  if (virtual_.IsDir(path)) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  return fstatat(backing_fd_, w.rel, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int FileSystem::Readlink(const char* path, char* buf, std::size_t size) {
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  // size - 1 keeps room for the NUL; a longer target is cut short.
  ssize_t n = readlinkat(backing_fd_, w.rel, buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int FileSystem::Mkdir(const char* path, mode_t mode) {
  WUQ_CHECK("mkdir", path);
  Where w = Locate(path);
  if (Hidden(w) || virtual_.IsDir(path) || virtual_.File(path)) return -EEXIST;
  // A folder made at the top is a new volume, made through Volumes, and ManageFiles is told the
  // list changed.
  if (w.top) {
    int rc = volumes_->Add(std::string(w.volume), mode);
    if (rc == 0) manage_->VolumesChanged();
    return rc;
  }
  if (mkdirat(backing_fd_, w.rel, mode) != 0) return -errno;
  FreshNode(w.rel);
  return 0;
}

int FileSystem::Mknod(const char* path, mode_t mode, dev_t rdev) {
  // Counted as "create", so one rule covers both ways of making a file.
  WUQ_CHECK("create", path);
  Where w = Locate(path);
  if (w.top || Hidden(w)) return -EPERM;
  if (mknodat(backing_fd_, w.rel, mode, rdev) != 0) return -errno;
  FreshNode(w.rel);
  return 0;
}

int FileSystem::Unlink(const char* path) {
  WUQ_CHECK("unlink", path);
  Where w = Locate(path);
  // Volumes, the state folder and control files cannot be unlinked here.
  if (w.top || Hidden(w) || virtual_.File(path)) return -EPERM;
  NodeKey key;
  struct stat st;
  if (int rc = KeyOf(w.rel, &key, &st); rc != 0) return rc;
  if (ReadOnlyKey(key)) return -EPERM;
  // A large file's last link: held open across the unlink, its storage is freed later.
  const bool late = S_ISREG(st.st_mode) && st.st_nlink <= 1 && st.st_blocks * 512 >= kLateFreeBytes;
  // O_PATH holds the inode without opening its data; a failed open gives -1 and the unlink goes on
  // as usual.
  const int held = late ? openat(backing_fd_, w.rel, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  // Once the name is gone the backing file system may give the inode number to a new file at
  // once, whose record is not this one's to drop: the record is known by its birth number.
  const std::uint64_t birth = store_->Birth(key);
  if (unlinkat(backing_fd_, w.rel, 0) != 0) {
    const int err = errno;
    if (held >= 0) close(held);
    return -err;
  }
  // The held descriptor is handed to late_frees_ instead of being closed here.
  if (held >= 0) late_frees_.Close(held);
  // Checked after the name is gone, so a kill rule ends the caller with the unlink done; this
  // request still returns 0.
  if (controls_.Check("unlinked", Named(path)) == Controls::kKillCaller) (void)KillCaller();
  // Only the last link takes the record with it; a birth of 0 drops nothing.
  if (st.st_nlink <= 1 && birth != 0) store_->Drop(key, birth);
  return 0;
}

int FileSystem::Rmdir(const char* path) {
  WUQ_CHECK("rmdir", path);
  Where w = Locate(path);
  // Control folders cannot be removed; a top-level folder is removed through Volumes below.
  if (Hidden(w) || virtual_.IsDir(path)) return -EPERM;
  NodeKey key;
  if (int rc = KeyOf(w.rel, &key); rc != 0) return rc;
  if (ReadOnlyKey(key)) return -EPERM;
  const std::uint64_t birth = store_->Birth(key);
  int rc = w.top ? volumes_->Remove(std::string(w.volume)) : (unlinkat(backing_fd_, w.rel, AT_REMOVEDIR) == 0 ? 0 : -errno);
  if (rc == 0 && birth != 0) store_->Drop(key, birth);
  if (rc == 0 && w.top) manage_->VolumesChanged();
  return rc;
}

int FileSystem::Symlink(const char* target, const char* path) {
  WUQ_CHECK("symlink", path);
  Where w = Locate(path);
  if (w.top || Hidden(w)) return -EPERM;
  if (symlinkat(target, backing_fd_, w.rel) != 0) return -errno;
  FreshNode(w.rel);
  return 0;
}

int FileSystem::Rename(const char* from, const char* to, unsigned flags) {
  // Rules match the source path only.
  WUQ_CHECK("rename", from);
  Where a = Locate(from), b = Locate(to);
  if (a.top || b.top || Hidden(a) || Hidden(b)) return -EPERM;
  if (a.volume != b.volume) return -EXDEV;  // each volume is a file system of its own
  NodeKey from_key, to_key;
  struct stat to_st;
  if (int rc = KeyOf(a.rel, &from_key); rc != 0) return rc;
  bool target_exists = KeyOf(b.rel, &to_key, &to_st) == 0;
  if (ReadOnlyKey(from_key)) return -EPERM;
  // When both names are links to the same inode the target is not checked again.
  if (target_exists && !(to_key == from_key) && ReadOnlyKey(to_key)) return -EPERM;
  const std::uint64_t to_birth = target_exists ? store_->Birth(to_key) : 0;
  if (renameat2(backing_fd_, a.rel, backing_fd_, b.rel, flags) != 0) return -errno;
  // An exchange keeps both inodes under swapped names, and renaming onto another link of the same
  // inode removes nothing, so neither loses its record.
  bool replaced = target_exists && !(flags & RENAME_EXCHANGE) && !(to_key == from_key);
  // A replaced folder, or a file whose last link was the target, takes its record away.
  if (replaced && to_birth != 0 && (S_ISDIR(to_st.st_mode) || to_st.st_nlink <= 1)) store_->Drop(to_key, to_birth);
  return 0;
}

int FileSystem::Link(const char* from, const char* to) {
  WUQ_CHECK("link", to);
  Where a = Locate(from), b = Locate(to);
  if (a.top || b.top || Hidden(a) || Hidden(b)) return -EPERM;
  if (a.volume != b.volume) return -EXDEV;
  // The new name shares the inode, so the record is neither reset nor checked for read-only.
  return linkat(backing_fd_, a.rel, backing_fd_, b.rel, 0) == 0 ? 0 : -errno;
}

int FileSystem::Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  WUQ_CHECK("chmod", path);
  if (const int fd = OpenFd(fi); fd >= 0) return fchmod(fd, mode) == 0 ? 0 : -errno;
  if (!path) return -ESTALE;
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  return fchmodat(backing_fd_, w.rel, mode, 0) == 0 ? 0 : -errno;
}

int FileSystem::Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  WUQ_CHECK("chown", path);
  if (const int fd = OpenFd(fi); fd >= 0) return fchown(fd, uid, gid) == 0 ? 0 : -errno;
  if (!path) return -ESTALE;
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  return fchownat(backing_fd_, w.rel, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int FileSystem::Truncate(const char* path, off_t size, fuse_file_info* fi) {
  WUQ_CHECK("truncate", path);
  if (fi && fi->fh) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    // Truncating a control file succeeds and does nothing, so a writer that truncates before
    // writing its command is not refused.
    if (h->virt) return 0;
    struct stat st;
    if (fstat(h->fd, &st) != 0) return -errno;
    // Checked on the open file, so attribute bits set after the open still block it.
    if (ReadOnlyKey(NodeKey{st.st_dev, st.st_ino})) return -EPERM;
    return ftruncate(h->fd, size) == 0 ? 0 : -errno;
  }
  if (!path) return -ESTALE;
  if (virtual_.File(path)) return 0;
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  if (ReadOnly(w.rel)) return -EPERM;
  // O_NOFOLLOW makes a symbolic link fail instead of truncating its target.
  int fd = openat(backing_fd_, w.rel, O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  int rc = ftruncate(fd, size) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

int FileSystem::Open(const char* path, fuse_file_info* fi) {
  WUQ_CHECK("open", path);
  // Control files get direct_io, so every read and write reaches the virtual handle instead of the
  // page cache.
  if (auto vf = virtual_.File(path)) {
    int err = 0;
    auto vh = vf->Open(fi->flags, &err);
    // A virtual open that fails without an error code is reported as -EIO.
    if (!vh) return err ? err : -EIO;
    auto* h = new Handle{-1, std::move(vh)};
    fi->fh = reinterpret_cast<std::uint64_t>(h);
    fi->direct_io = 1;
    fi->nonseekable = 0;
    fi->noflush = 1;  // a command is applied as it is written
    return 0;
  }
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  // Read-only bits refuse only an open that would truncate; writes are refused later in Write.
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && ReadOnly(w.rel)) return -EPERM;
  // The kernel places appended data itself; the backing file is written at given offsets.
  // Direct I/O is the mount's affair: the backing file is used through its own cache, so that
  // the request buffers need no alignment.
  int fd = openat(backing_fd_, w.rel, (fi->flags & ~(O_APPEND | O_CREAT | O_EXCL | O_DIRECT)) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd, nullptr});
  fi->noflush = 1;  // a close has nothing to flush here: data goes to the backing file at once
  return 0;
}

int FileSystem::Create(const char* path, mode_t mode, fuse_file_info* fi) {
  WUQ_CHECK("create", path);
  Where w = Locate(path);
  if (w.top || Hidden(w) || virtual_.IsDir(path) || virtual_.File(path)) return -EPERM;
  // O_EXCL is kept here, unlike in Open, so an exclusive create still fails on an existing name.
  int fd = openat(backing_fd_, w.rel, (fi->flags & ~O_APPEND) | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  // Resets the record by the new descriptor, so a new file never inherits an older inode's data.
  FreshNode(w.rel, fd);
  fi->fh = reinterpret_cast<std::uint64_t>(new Handle{fd, nullptr});
  fi->noflush = 1;
  return 0;
}

int FileSystem::ReadBuf(const char* path, fuse_bufvec** out, std::size_t size, off_t off, fuse_file_info* fi) {
  WUQ_CHECK("read", path);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  auto* bv = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!bv) return -ENOMEM;
  *bv = FUSE_BUFVEC_INIT(size);
  if (h->virt || !splice_reads_) {
    // At least one byte is allocated, since malloc(0) may return null and would read as out of
    // memory.
    bv->buf[0].mem = std::malloc(size ? size : 1);
    auto* mem = static_cast<char*>(bv->buf[0].mem);
    int n = -ENOMEM;
    if (mem && h->virt) {
      // n is the byte count read or a negative errno, from either source.
      n = h->virt->Read(mem, size, off);
    } else if (mem) {
      const ssize_t got = pread(h->fd, mem, size, off);
      n = got < 0 ? -errno : static_cast<int>(got);
    }
    if (n < 0) {
      std::free(bv->buf[0].mem);
      std::free(bv);
      return n;
    }
    // A short read shortens the reply to what was read.
    bv->buf[0].size = static_cast<std::size_t>(n);
  } else {
    // The data goes from the backing file to the kernel by splice, without a copy in between;
    // a short read at the end of the file gives a short reply.
    bv->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bv->buf[0].fd = h->fd;
    bv->buf[0].pos = off;
  }
  *out = bv;
  return 0;
}

int FileSystem::Write(const char* path, const char* buf, std::size_t size, off_t off, fuse_file_info* fi) {
  WUQ_CHECK("write", path);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->virt) return h->virt->Write(buf, size, off);
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -errno;
  // Read-only bits are checked on each write, so setting them stops writes on files already open.
  if (ReadOnlyKey(NodeKey{st.st_dev, st.st_ino})) return -EPERM;
  ssize_t n = pwrite(h->fd, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int FileSystem::Statfs(const char* path, struct statvfs* st) {
  WUQ_CHECK("statfs", path);
  Where w = Locate(path);
  if (fstatvfs(backing_fd_, st) != 0) return -errno;
  // Only a path inside a volume can take an override; "/" reports the backing file system as it
  // is.
  if (!w.volume.empty()) {
    if (auto bytes = controls_.FreeSpace(std::string(w.volume))) {
      std::uint64_t unit = st->f_frsize ? st->f_frsize : st->f_bsize;
      // Bytes are turned into blocks of the fragment size: 4096 bytes with f_frsize 4096 gives 1
      // block. Total blocks are raised to at least the free count so the figures stay consistent.
      st->f_bfree = st->f_bavail = *bytes / unit;
      if (st->f_blocks < st->f_bfree) st->f_blocks = st->f_bfree;
    }
  }
  return 0;
}

// Has no control check, so every handle is freed and a backing descriptor closed.
int FileSystem::Release(const char*, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->fd >= 0) close(h->fd);
  delete h;
  return 0;
}

int FileSystem::Fsync(const char* path, int datasync, fuse_file_info* fi) {
  WUQ_CHECK("fsync", path);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // A control file has nothing to sync.
  if (h->fd < 0) return 0;
  return (datasync ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : -errno;
}

int FileSystem::Opendir(const char* path, fuse_file_info*) {
  Where w = Locate(path);
  return Hidden(w) ? -ENOENT : 0;
}

int FileSystem::Readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                        fuse_readdir_flags) {
  WUQ_CHECK("readdir", path);
  // Every entry is passed with offset 0, so the library takes the whole listing in this one call.
  if (!path) return -ENOENT;  // a folder removed while open
  Where w = Locate(path);
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  std::set<std::string> names;
  // A path of just "/" is asked for as "/", any other as given.
  for (auto& n : virtual_.Children(path[1] ? std::string(path) : "/")) names.insert(n);
  // A folder that exists only among the control files lists just its virtual children.
  if (virtual_.IsDir(path) && !w.Root()) {
    for (const auto& n : names) fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
  }
  int fd = openat(backing_fd_, w.rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -errno;
  }
  while (dirent* e = readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // At the root the state folder and any backing name a virtual entry shadows are left out, so
    // each name appears once.
    if (w.Root() && (n == kStateDirName || names.count(std::string(n)))) continue;
    // The entry's type, as a volume file system in the kernel gives it, so that a walk need
    // not ask for the attributes of every entry to tell folders from files.
    struct stat st {};
    st.st_ino = e->d_ino;
    // DTTOIF gives file type bits only; DT_UNKNOWN gives 0.
    st.st_mode = DTTOIF(e->d_type);
    fill(buf, e->d_name, &st, 0, fuse_fill_dir_flags{});
  }
  closedir(dir);
  for (const auto& n : names) fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int FileSystem::Utimens(const char* path, const struct timespec ts[2], fuse_file_info* fi) {
  WUQ_CHECK("utimens", path);
  if (fi && fi->fh) {
    auto* h = reinterpret_cast<Handle*>(fi->fh);
    if (h->fd >= 0) return futimens(h->fd, ts) == 0 ? 0 : -errno;
  }
  if (!path) return -ESTALE;
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  return utimensat(backing_fd_, w.rel, ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int FileSystem::Fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi) {
  // Counted as "write", so write rules cover space allocation too; a control file's handle refuses
  // it.
  WUQ_CHECK("write", path);
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  if (h->fd < 0) return -EOPNOTSUPP;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return -errno;
  if (ReadOnlyKey(NodeKey{st.st_dev, st.st_ino})) return -EPERM;
  return fallocate(h->fd, mode, off, len) == 0 ? 0 : -errno;
}

off_t FileSystem::Lseek(const char*, off_t off, int whence, fuse_file_info* fi) {
  auto* h = reinterpret_cast<Handle*>(fi->fh);
  // A control file cannot seek.
  if (h->fd < 0) return -ESPIPE;
  off_t r = lseek(h->fd, off, whence);
  return r < 0 ? -errno : r;
}

// ---- extended attributes ----------------------------------------------------------------

int FileSystem::ReadKbpstat(const Where& w, std::string& out) {
  // statx is used to get the birth time, which struct stat lacks.
  struct statx sx;
  if (statx(backing_fd_, w.rel, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return -errno;
  struct stat parent;
  // The parent of a top-level volume is "." too, the backing folder itself.
  std::string parent_rel = w.Root() ? "." : ParentRel(w.rel);
  if (fstatat(backing_fd_, parent_rel.c_str(), &parent, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  // Built from the major and minor numbers with makedev, so the key equals the one KeyOf takes
  // from st_dev.
  NodeKey key{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
  std::optional<std::uint64_t> created;
  FileFacts f;
  store_->Read(key, [&](const Node& node) {
    f.attributes = node.attributes;
    created = node.created;
  });
  f.zid = sx.stx_ino;
  f.zid_parent = parent.st_ino;
  f.volume_id = VolumeGuid(w.volume);
  f.size_logical = sx.stx_size;
  // Capped at the logical size: a 100-byte file on 8 blocks (4096 bytes) reports 100.
  f.size_physical = std::min<std::uint64_t>(sx.stx_blocks * 512, sx.stx_size);
  std::uint64_t birth = (sx.stx_mask & STATX_BTIME) ? static_cast<std::uint64_t>(sx.stx_btime.tv_sec)
                                                    : static_cast<std::uint64_t>(sx.stx_mtime.tv_sec);
  // A creation time in the record wins, then the backing birth time, then the modification time
  // when no birth time is known.
  f.created = created.value_or(birth);
  f.modified = static_cast<std::uint64_t>(sx.stx_mtime.tv_sec);
  f.accessed = static_cast<std::uint64_t>(sx.stx_atime.tv_sec);
  f.metadata_modified = static_cast<std::uint64_t>(sx.stx_ctime.tv_sec);
  f.owner = sx.stx_uid;
  auto record = BuildKbpstat(f);
  out.assign(reinterpret_cast<const char*>(record.data()), record.size());
  return 0;
}

int FileSystem::WriteKbpstat(const Where& w, const char* value, std::size_t size, int flags) {
  // The record is built on each read, so create and replace both simply apply the write.
  (void)flags;
  KbpstatWrite rec;
  // A value that does not parse changes nothing.
  if (!ParseKbpstatWrite({reinterpret_cast<const std::uint8_t*>(value), size}, rec)) return -EINVAL;
  struct stat st;
  NodeKey key;
  if (int rc = KeyOf(w.rel, &key, &st); rc != 0) return rc;
  if (rec.times_valid) {
    // Times are whole seconds here; a time whose second is unchanged keeps its nanoseconds.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    // For example a stored access time of 100.5 s and a written 100 keep 100.5, while a written
    // modification time of 200 against 150 sets 200.0.
    if (rec.accessed != static_cast<std::uint64_t>(st.st_atim.tv_sec)) {
      ts[0].tv_sec = static_cast<time_t>(rec.accessed);
      ts[0].tv_nsec = 0;
    }
    if (rec.modified != static_cast<std::uint64_t>(st.st_mtim.tv_sec)) {
      ts[1].tv_sec = static_cast<time_t>(rec.modified);
      ts[1].tv_nsec = 0;
    }
    if ((ts[0].tv_nsec != UTIME_OMIT || ts[1].tv_nsec != UTIME_OMIT) &&
        utimensat(backing_fd_, w.rel, ts, AT_SYMLINK_NOFOLLOW) != 0)
      return -errno;
  }
  // A record with neither part valid changes nothing in the store.
  if (!rec.attributes_valid && !rec.times_valid) return 0;
  // Attribute bits change only where attr_mask selects them, through ApplyAttributes.
  return store_->Update(key, [&](Node& n) {
    if (rec.attributes_valid) n.attributes = ApplyAttributes(n.attributes, rec.attributes, rec.attr_mask);
    if (rec.times_valid) n.created = rec.created;
    return 0;
  });
}

// An attribute write moves the file's change time, as on a volume file system in the kernel
// (getattr reports the backing file's): its mode is given again, which moves the change time
// alone. A link keeps its change time.
void FileSystem::MarkChanged(const char* rel) const {
  struct stat st;
  // Errors are ignored: the attribute write this follows has already taken effect.
  if (fstatat(backing_fd_, rel, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
  // A file removed or renamed meanwhile keeps its change time: the write itself stood.
  if (fchmodat(backing_fd_, rel, st.st_mode & 07777, 0) != 0) return;
}

int FileSystem::Setxattr(const char* path, const char* name, const char* value, std::size_t size, int flags) {
  WUQ_CHECK("setxattr", path, name);
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  if (virtual_.File(path) || virtual_.IsDir(path)) return -ENOTSUP;
  std::string_view n(name);
  // Noted before the write is tried, so a write that then fails is noted too.
  controls_.NoteWrite(path, n, std::string_view(value, size));
  const int rc = n == kKbpstat ? WriteKbpstat(w, value, size, flags) : WriteXattr(w, n, value, size, flags);
  // The change time moves only after a successful write.
  if (rc == 0) MarkChanged(w.rel);
  return rc;
}

int FileSystem::WriteXattr(const Where& w, std::string_view n, const char* value, std::size_t size, int flags) {
  NodeKey key;
  if (int rc = KeyOf(w.rel, &key); rc != 0) return rc;
  bool always_there = n == kMetadata2;
  return store_->Update(key, [&](Node& node) {
    // Names are compared in stored order; an existing name is overwritten in place.
    for (auto& [k, v] : node.xattrs) {
      if (k != n) continue;
      if (flags & XATTR_CREATE) return -EEXIST;
      v.assign(value, size);
      return 0;
    }
    // velmark.metadata2 always counts as present, so XATTR_CREATE fails and XATTR_REPLACE succeeds
    // even before any value is stored.
    if ((flags & XATTR_CREATE) && always_there) return -EEXIST;
    if ((flags & XATTR_REPLACE) && !always_there) return -ENODATA;
    node.xattrs.emplace_back(std::string(n), std::string(value, size));
    return 0;
  });
}

int FileSystem::Getxattr(const char* path, const char* name, char* value, std::size_t size) {
  WUQ_CHECK("getxattr", path, name);
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  if (virtual_.File(path) || virtual_.IsDir(path)) return -ENODATA;
  std::string_view n(name);
  // An override from Controls takes precedence over stored and generated values, velmark.kbpstat
  // included.
  if (auto v = controls_.ValueOverride(path, n)) return ReplyValue(*v, value, size);
  std::string out;
  if (n == kKbpstat) {
    if (int rc = ReadKbpstat(w, out); rc != 0) return rc;
    return ReplyValue(out, value, size);
  }
  NodeKey key;
  struct stat st;
  if (int rc = KeyOf(w.rel, &key, &st); rc != 0) return rc;
  int rc = -ENODATA;
  store_->Read(key, [&](const Node& node) {
    if (const std::string* v = node.Find(n)) rc = ReplyValue(*v, value, size);
  });
  // With no stored velmark.metadata2, a value is built from the backing file's modification second
  // and owner.
  if (rc == -ENODATA && n == kMetadata2) return ReplyValue(BuildMetadata2(st.st_mtim.tv_sec, st.st_uid), value, size);
  return rc;
}

int FileSystem::Listxattr(const char* path, char* list, std::size_t size) {
  WUQ_CHECK("listxattr", path);
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  if (virtual_.File(path) || virtual_.IsDir(path)) return 0;
  NodeKey key;
  if (int rc = KeyOf(w.rel, &key); rc != 0) return rc;
  std::string names;
  store_->Read(key, [&](const Node& node) {
    // A stored velmark.metadata2 is skipped here because both generated names are appended below,
    // so each name is listed once.
    for (const auto& [k, v] : node.xattrs)
      if (k != kMetadata2) names.append(k).push_back('\0');
  });
  names.append(kKbpstat).push_back('\0');
  names.append(kMetadata2).push_back('\0');
  // A size of 0 returns the length of the whole NUL-separated list.
  return ReplyValue(names, list, size);
}

int FileSystem::Removexattr(const char* path, const char* name) {
  WUQ_CHECK("removexattr", path, name);
  Where w = Locate(path);
  if (Hidden(w)) return -ENOENT;
  if (virtual_.File(path) || virtual_.IsDir(path)) return -ENODATA;
  std::string_view n(name);
  // velmark.kbpstat cannot be removed.
  if (n == kKbpstat) return -EPERM;
  NodeKey key;
  if (int rc = KeyOf(w.rel, &key); rc != 0) return rc;
  const int rc = store_->Update(key, [&](Node& node) {
    auto before = node.xattrs.size();
    std::erase_if(node.xattrs, [&](const auto& kv) { return kv.first == n; });
    // velmark.metadata2 falls back to the generated record; it never disappears.
    return node.xattrs.size() == before && n != kMetadata2 ? -ENODATA : 0;
  });
  if (rc == 0) MarkChanged(w.rel);
  return rc;
}

// ---- operation table ----------------------------------------------------------------------

const fuse_operations& FileSystem::Operations() {
  // Built once on first use; each entry finds the FileSystem as the FUSE context's private data,
  // like Self.
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = [](fuse_conn_info* c, fuse_config* cfg) -> void* {
      return static_cast<FileSystem*>(fuse_get_context()->private_data)->Init(c, cfg);
    };
    // destroy is given the pointer Init returned, which is this FileSystem.
    o.destroy = [](void* data) { static_cast<FileSystem*>(data)->Destroy(); };
    o.getattr = [](const char* p, struct stat* s, fuse_file_info* fi) { return Self()->Getattr(p, s, fi); };
    o.readlink = [](const char* p, char* b, size_t n) { return Self()->Readlink(p, b, n); };
    o.mknod = [](const char* p, mode_t m, dev_t d) { return Self()->Mknod(p, m, d); };
    o.mkdir = [](const char* p, mode_t m) { return Self()->Mkdir(p, m); };
    o.unlink = [](const char* p) { return Self()->Unlink(p); };
    o.rmdir = [](const char* p) { return Self()->Rmdir(p); };
    o.symlink = [](const char* t, const char* p) { return Self()->Symlink(t, p); };
    o.rename = [](const char* a, const char* b, unsigned f) { return Self()->Rename(a, b, f); };
    o.link = [](const char* a, const char* b) { return Self()->Link(a, b); };
    o.chmod = [](const char* p, mode_t m, fuse_file_info* fi) { return Self()->Chmod(p, m, fi); };
    o.chown = [](const char* p, uid_t u, gid_t g, fuse_file_info* fi) { return Self()->Chown(p, u, g, fi); };
    o.truncate = [](const char* p, off_t s, fuse_file_info* fi) { return Self()->Truncate(p, s, fi); };
    o.open = [](const char* p, fuse_file_info* fi) { return Self()->Open(p, fi); };
    o.read_buf = [](const char* p, fuse_bufvec** b, size_t n, off_t o, fuse_file_info* fi) {
      return Self()->ReadBuf(p, b, n, o, fi);
    };
    o.write = [](const char* p, const char* b, size_t n, off_t o, fuse_file_info* fi) {
      return Self()->Write(p, b, n, o, fi);
    };
    o.statfs = [](const char* p, struct statvfs* s) { return Self()->Statfs(p, s); };
    o.release = [](const char* p, fuse_file_info* fi) { return Self()->Release(p, fi); };
    o.fsync = [](const char* p, int d, fuse_file_info* fi) { return Self()->Fsync(p, d, fi); };
    o.setxattr = [](const char* p, const char* n, const char* v, size_t s, int f) {
      return Self()->Setxattr(p, n, v, s, f);
    };
    o.getxattr = [](const char* p, const char* n, char* v, size_t s) { return Self()->Getxattr(p, n, v, s); };
    o.listxattr = [](const char* p, char* l, size_t s) { return Self()->Listxattr(p, l, s); };
    o.removexattr = [](const char* p, const char* n) { return Self()->Removexattr(p, n); };
    o.opendir = [](const char* p, fuse_file_info* fi) { return Self()->Opendir(p, fi); };
    o.readdir = [](const char* p, void* b, fuse_fill_dir_t f, off_t o, fuse_file_info* fi, fuse_readdir_flags fl) {
      return Self()->Readdir(p, b, f, o, fi, fl);
    };
    o.create = [](const char* p, mode_t m, fuse_file_info* fi) { return Self()->Create(p, m, fi); };
    o.utimens = [](const char* p, const struct timespec ts[2], fuse_file_info* fi) {
      return Self()->Utimens(p, ts, fi);
    };
    o.fallocate = [](const char* p, int m, off_t o, off_t l, fuse_file_info* fi) {
      return Self()->Fallocate(p, m, o, l, fi);
    };
    o.lseek = [](const char* p, off_t o, int w, fuse_file_info* fi) { return Self()->Lseek(p, o, w, fi); };
    return o;
  }();
  return ops;
}

}  // namespace wuqfs

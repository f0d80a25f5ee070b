// wuqfs/filesystem.h: the volume file system stand-in, served through FUSE.
//
// Paths below the mount map onto the backing folder: "/VOL/a/b" is "<backing>/VOL/a/b".
// Folders directly below the mount are the volumes (made and removed with mkdir and rmdir
// there; nothing else may be created at that level). Data passes straight through, so sparse
// files stay sparse. Extended attributes of any name are kept in the node store; the
// velmark.kbpstat record is built on each read and applied on each write; velmark.metadata2
// exists on every file. While a read-only bit is set, unlink, rename onto or away, data
// writes and truncation fail with EPERM. A large file's storage is freed after its unlink has
// returned (LateFrees). A file that is unlinked or renamed over while open keeps its bytes for
// whoever holds it open: reads, writes, truncation and syncs on it come without a path and are
// served by its descriptor (requests that the kernel sends with neither, such as fstat, fchmod
// or an attribute call on it, find no file: ESTALE).
// Every operation may be made to fail, or to kill the process that asked, by the controls.
#pragma once

#include <fuse3/fuse.h>

#include <memory>
#include <string>
#include <string_view>

#include "controls.h"
#include "late_frees.h"
#include "manage_files.h"
#include "node_store.h"
#include "virtual_files.h"
#include "volumes.h"

namespace wuqfs {

struct Options {
  std::string backing;      // absolute, existing folder
  std::string mount_point;  // absolute, existing folder
  std::string mtab;         // the mount table to keep
  int ready_fd = -1;        // written "ready\n" and closed once the mount serves requests
};

inline constexpr const char* kStateDirName = ".wuqfs";   // in the backing folder, never shown
inline constexpr const char* kControlPath = "/.wuqfs.ctl";
inline constexpr const char* kOpCountsPath = "/.wuqfs.ops";
// The largest read request: a read's reply is spliced through a pipe, which holds at most
// 1 MiB unless the system allows more, together with a few pages of headers.
inline constexpr unsigned kMaxRead = 1024 * 1024 - 32 * 1024;

class FileSystem {
 public:
  // Opens the backing folder and the state folder, loads the volumes. nullptr + message on error.
  static std::unique_ptr<FileSystem> Create(const Options& options, std::string* error);
  ~FileSystem();

  // The FUSE operation table; the private data of the fuse context must be this object.
  static const fuse_operations& Operations();

  VirtualTree& Virtual() { return virtual_; }
  Controls& Control() { return controls_; }
  OpCounts& OpCount() { return op_counts_; }
  Volumes& Vols() { return *volumes_; }
  ManageFiles& Manage() { return *manage_; }

  // Callbacks, one per FUSE operation (the trampolines of Operations() call these).
  void* Init(fuse_conn_info* conn, fuse_config* cfg);
  void Destroy();
  int Getattr(const char* path, struct stat* st, fuse_file_info* fi);
  int Readlink(const char* path, char* buf, std::size_t size);
  int Mkdir(const char* path, mode_t mode);
  int Mknod(const char* path, mode_t mode, dev_t rdev);
  int Unlink(const char* path);
  int Rmdir(const char* path);
  int Symlink(const char* target, const char* path);
  int Rename(const char* from, const char* to, unsigned flags);
  int Link(const char* from, const char* to);
  int Chmod(const char* path, mode_t mode, fuse_file_info* fi);
  int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi);
  int Truncate(const char* path, off_t size, fuse_file_info* fi);
  int Open(const char* path, fuse_file_info* fi);
  int Create(const char* path, mode_t mode, fuse_file_info* fi);
  int ReadBuf(const char* path, fuse_bufvec** out, std::size_t size, off_t off, fuse_file_info* fi);
  int Write(const char* path, const char* buf, std::size_t size, off_t off, fuse_file_info* fi);
  int Statfs(const char* path, struct statvfs* st);
  int Release(const char* path, fuse_file_info* fi);
  int Fsync(const char* path, int datasync, fuse_file_info* fi);
  int Setxattr(const char* path, const char* name, const char* value, std::size_t size, int flags);
  int Getxattr(const char* path, const char* name, char* value, std::size_t size);
  int Listxattr(const char* path, char* list, std::size_t size);
  int Removexattr(const char* path, const char* name);
  int Opendir(const char* path, fuse_file_info* fi);
  int Readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, fuse_file_info* fi,
              fuse_readdir_flags flags);
  int Utimens(const char* path, const struct timespec ts[2], fuse_file_info* fi);
  int Fallocate(const char* path, int mode, off_t off, off_t len, fuse_file_info* fi);
  off_t Lseek(const char* path, off_t off, int whence, fuse_file_info* fi);

 private:
  struct Handle;
  FileSystem(const Options& options, int backing_fd);

  // Where a mount path lies; it points into the path it was made of.
  struct Where {
    const char* rel = ".";    // backing path relative to the backing folder ("." for the root)
    std::string_view volume;  // first component ("" for the root)
    bool top = false;         // directly below the mount (a volume, or an entry at that level)
    bool Root() const { return volume.empty(); }
  };
  Where Locate(const char* path) const;
  static int OpenFd(const fuse_file_info* fi);
  bool Hidden(const Where& w) const;

  int KeyOf(const char* rel, NodeKey* key, struct stat* st = nullptr) const;
  bool ReadOnly(const char* rel);
  bool ReadOnlyKey(NodeKey key);
  // `fd`: the file opened, when it is (its attributes are then read without the path).
  void FreshNode(const char* rel, int fd = -1);
  int ReadKbpstat(const Where& w, std::string& out);
  int WriteKbpstat(const Where& w, const char* value, std::size_t size, int flags);
  int WriteXattr(const Where& w, std::string_view name, const char* value, std::size_t size, int flags);
  // Moves the change time of the backing file `rel` to now, after an attribute write.
  void MarkChanged(const char* rel) const;

  Options options_;
  int backing_fd_;
  std::unique_ptr<NodeStore> store_;
  std::unique_ptr<Volumes> volumes_;
  Controls controls_;
  OpCounts op_counts_;
  VirtualTree virtual_;
  std::unique_ptr<ManageFiles> manage_;  // the management files, answered by their model
  bool splice_reads_ = false;  // the kernel takes read replies by splice
  LateFrees late_frees_;
};

}  // namespace wuqfs

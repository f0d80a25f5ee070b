// The statfs family, reporting the volume file system's type for wuqfs mounts.
//
// FUSE cannot choose the type that statfs reports (it is always FUSE's own), so this code,
// preloaded into a program (LD_PRELOAD=libwuqfs_statfs.so) or linked into a test binary,
// wraps statfs, statfs64, fstatfs and fstatfs64: when the real call reports a FUSE file
// system whose mount (found by device number in /proc/self/mountinfo) is of type
// "fuse.wuqfs", the type becomes 0x77757100. Everything else passes through unchanged.
//
// The wrapper adds no request to the mount: the device and mount of the path are read from
// what the kernel holds (statx with AT_STATX_DONT_SYNC), and a mount found to be wuqfs is
// remembered by its unique mount id, which the kernel never gives to another mount, so that
// /proc/self/mountinfo is read once per mount rather than once per call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace {

constexpr long kFuseMagic = 0x65735546;
constexpr long kWuqType = 0x77757100;

// Whether the mount with device `dev` is a wuqfs mount. Reads /proc/self/mountinfo with
// plain system calls only (no allocation), as it may run inside any program. The buffers
// live on the caller's stack: a thread_local one would be zero-filled in the static TLS of
// every thread of the program, thousands of them in the agent, whether it ever calls statfs
// or not.
bool IsWuqfsDevice(dev_t dev) {
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char want[32];
  std::snprintf(want, sizeof want, " %u:%u ", major(dev), minor(dev));
  char buf[1024];
  char line[4096];
  std::size_t len = 0;
  bool found = false;
  ssize_t n;
  while (!found && (n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n && !found; ++i) {
      char c = buf[i];
      if (c != '\n') {
        if (len + 1 < sizeof line) line[len++] = c;
        continue;
      }
      line[len] = '\0';
      len = 0;
      // "<id> <parent> <maj:min> <root> <mount point> ... - <fstype> <source> <options>"
      const char* id = std::strstr(line, want);
      const char* sep = std::strstr(line, " - ");
      if (id && sep && id < sep && std::strncmp(sep + 3, "fuse.wuqfs ", 11) == 0) found = true;
    }
  }
  close(fd);
  return found;
}

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// Unique ids of mounts known to be wuqfs; 0 is a free slot. A mount past the last slot is
// looked up in mountinfo each time.
std::atomic<std::uint64_t> known_mounts[64];

bool KnownWuqfsMount(std::uint64_t id) {
  for (auto& slot : known_mounts) {
    const std::uint64_t v = slot.load(std::memory_order_relaxed);
    if (v == id) return true;
    if (v == 0) return false;
  }
  return false;
}

void RememberWuqfsMount(std::uint64_t id) {
  for (auto& slot : known_mounts) {
    std::uint64_t v = 0;
    if (slot.compare_exchange_strong(v, id, std::memory_order_relaxed) || v == id) return;
  }
}

// Whether the file `dirfd`/`path` (statx's way of naming it) lies on a wuqfs mount, without a
// request to the mount: the attributes the kernel holds carry the device and mount.
bool OnWuqfs(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (statx(dirfd, path, flags | AT_STATX_DONT_SYNC, STATX_MNT_ID_UNIQUE, &sx) != 0) return false;
  const bool unique = (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0 && sx.stx_mnt_id != 0;
  if (unique && KnownWuqfsMount(sx.stx_mnt_id)) return true;
  if (!IsWuqfsDevice(makedev(sx.stx_dev_major, sx.stx_dev_minor))) return false;
  if (unique) RememberWuqfsMount(sx.stx_mnt_id);
  return true;
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <class Buf>
void Adjust(Buf* buf, int dirfd, const char* path, int flags) {
  const int saved = errno;
  if (OnWuqfs(dirfd, path, flags)) buf->f_type = kWuqType;
  errno = saved;
}

}  // namespace

extern "C" {

int statfs(const char* path, struct statfs* buf) {
  static auto real = Next<int (*)(const char*, struct statfs*)>("statfs");
  int rc = real(path, buf);
  if (rc == 0 && buf->f_type == kFuseMagic) Adjust(buf, AT_FDCWD, path, 0);
  return rc;
}

int statfs64(const char* path, struct statfs64* buf) {
  static auto real = Next<int (*)(const char*, struct statfs64*)>("statfs64");
  int rc = real(path, buf);
  if (rc == 0 && buf->f_type == kFuseMagic) Adjust(buf, AT_FDCWD, path, 0);
  return rc;
}

int fstatfs(int fd, struct statfs* buf) {
  static auto real = Next<int (*)(int, struct statfs*)>("fstatfs");
  int rc = real(fd, buf);
  if (rc == 0 && buf->f_type == kFuseMagic) Adjust(buf, fd, "", AT_EMPTY_PATH);
  return rc;
}

int fstatfs64(int fd, struct statfs64* buf) {
  static auto real = Next<int (*)(int, struct statfs64*)>("fstatfs64");
  int rc = real(fd, buf);
  if (rc == 0 && buf->f_type == kFuseMagic) Adjust(buf, fd, "", AT_EMPTY_PATH);
  return rc;
}

}  // extern "C"

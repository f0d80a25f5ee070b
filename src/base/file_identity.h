// base/file_identity.h: what a file looked like when it was examined, to tell whether the file
// found later under its name is still that file: the same device and inode with the same size,
// modification time and change time, to the nanosecond.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace base {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

inline FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace base

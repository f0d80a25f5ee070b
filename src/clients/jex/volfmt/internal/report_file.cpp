#include "clients/jex/volfmt/internal/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace volfmt::internal {

base::Error WriteFileWhole(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno, "open", tmp);
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::Error::FromErrno(errno, "write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    base::Error err = base::Error::FromErrno(errno, "write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = base::Error::FromErrno(errno, "rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

base::Result<std::size_t> FileSource::Read(void* p, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

}  // namespace volfmt::internal

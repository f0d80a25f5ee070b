/*
 * Carries out the two halves of one exchange on a management file. OpenWriteRewind opens an
 * existing file, writes the whole request in a single write and seeks back to offset 0. ReadToEnd
 * then reads the reply from that same descriptor until end of file, so the caller must hand the
 * descriptor from the first to the second. Each failure is logged and returned as an error.
 */
#include "shared/manage/exchange.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/lmqerr/lmqerr.h"
#include "shared/qlog/qlog.h"

namespace manage::internal {

base::Result<Fd> OpenWriteRewind(const std::string& path, std::string_view data, std::string_view short_write_text) {
  // No O_CREAT: a file that does not exist fails here instead of being made.
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    auto err = base::Error::FromErrno(errno, "open", path);
    qlog::Errorf("Open file %s failed, error = %s", path, err);
    return base::Fail(err);
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    auto err = base::Error::FromErrno(errno, "write", path);
    qlog::Errorf("write file %s failed, error = %s", path, err);
    return base::Fail(err);
  }
  if (static_cast<std::size_t>(n) < data.size()) {
    qlog::Errorf("%s: %s, written: %d, requested: %d", short_write_text, path, n, data.size());
    return base::Fail(lmqerr::New(lmqerr::ErrInternalError, std::string(short_write_text)));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    // The exchange needs the reply from offset 0; a file that cannot be rewound has none.
    auto err = base::Error::FromErrno(errno, "seek", path);
    qlog::Errorf("read file %s failed, error = %s", path, err);
    return base::Fail(err);
  }
  return fd;
}

base::Result<std::string> ReadToEnd(const Fd& fd, const std::string& path) {
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Error::FromErrno(errno, "read", path);
      qlog::Errorf("read file %s failed, error = %s", path, err);
      return base::Fail(err);
    }
    // A read of 0 bytes is end of file; a file with no reply gives an empty string.
    if (n == 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace manage::internal

/*
 * Feeds the gob decoder from an open descriptor, retrying reads a signal interrupted.
 */
#include "clients/jex/volfmt/internal/report_file.h"

#include <unistd.h>

#include <cerrno>

namespace volfmt::internal {

base::Result<std::size_t> FileSource::Read(void* p, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, p, n);
    // Zero, the end of the file, is returned as is.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
  }
}

}  // namespace volfmt::internal

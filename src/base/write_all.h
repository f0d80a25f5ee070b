// base/write_all.h: writing a buffer whole to a descriptor.
//
//   if (base::Error err = base::WriteAll(fd, text, path)) return err;
//
// For files and pipes; a socket that may close under the writer wants send with MSG_NOSIGNAL
// (rpc::WriteAll) instead.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Writes all of `data` to `fd`, again after an interruption and after a short write. A write
// that takes nothing fails with EIO; the error reads "write <what>: <reason>".
inline Error WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno(n < 0 ? errno : EIO, "write", what);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace base

// base/unique_fd.h: an open file descriptor owned by one object, closed when it
// goes.
//
//   base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
//   if (!fd.valid()) return base::Error::FromErrno(errno, "open", name);
//   ...
//   if (base::Error err = fd.Close(name)) return err;  // where the close's
//   error matters
//
// Move-only; a moved-from object holds no descriptor.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/error.h"

namespace base {

class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      (void)Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { (void)Close(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Closes the descriptor now (once; later calls do nothing); the close's
  // error, with `subject` (the file's name) as its subject.
  Error Close(const std::string &subject = {}) {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0)
      return Error::FromErrno(errno, "close", subject);
    return {};
  }

private:
  int fd_;
};

} // namespace base

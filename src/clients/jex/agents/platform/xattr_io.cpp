/*
 * Reads, writes, removes and lists a file's extended attributes through the l-variants of the
 * xattr calls, which act on a symbolic link itself rather than on its target. Reading and listing
 * each take two steps: a call without a buffer gives the size, then a call fills a buffer of that
 * size. Every failure carries errno's text.
 */
#include "clients/jex/agents/platform/xattr_io.h"

#include <sys/xattr.h>

#include <cerrno>

namespace agents {

base::Error ErrnoError(int errnum) { return base::Error::FromErrno(errnum, ""); }

base::Result<std::size_t> XattrSize(const std::string& path, const char* name) {
  const ssize_t n = lgetxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return base::Fail(ErrnoError(errno));
  return static_cast<std::size_t>(n);
}

base::Result<std::string> XattrValue(const std::string& path, const char* name, std::size_t size) {
  std::string value(size, '\0');
  if (size == 0) {
    // A zero-sized buffer would only ask for the size again; an empty value reads as empty.
    const ssize_t n = lgetxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    // A value that appeared after size 0 was measured would not fit the empty buffer; ERANGE
    // reports this the way the filling call would.
    if (n > 0) return base::Fail(ErrnoError(ERANGE));
    return value;
  }
  // If the value has grown past `size` since it was measured, this call fails with ERANGE.
  const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return base::Fail(ErrnoError(errno));
  // If the value shrank in between, the string is cut to the length actually read.
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// The size and the value come from two separate calls, so the attribute can change between them;
// XattrValue handles a change in either direction.
base::Result<std::string> ReadXattr(const std::string& path, const char* name) {
  auto size = XattrSize(path, name);
  if (!size) return base::Fail(size.error());
  return XattrValue(path, name, *size);
}

base::Error WriteXattr(const std::string& path, const char* name, const void* data, std::size_t size) {
  if (lsetxattr(path.c_str(), name, data, size, 0) != 0) return ErrnoError(errno);
  return {};
}

base::Error RemoveXattr(const std::string& path, const char* name) {
  if (lremovexattr(path.c_str(), name) != 0) return ErrnoError(errno);
  return {};
}

base::Result<std::size_t> XattrListSize(const std::string& path) {
  const ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n < 0) return base::Fail(ErrnoError(errno));
  return static_cast<std::size_t>(n);
}

base::Result<XattrNames> XattrList(const std::string& path, std::size_t size) {
  std::string buf(size, '\0');
  XattrNames out;
  if (size == 0) {
    const ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    if (n > 0) return base::Fail(ErrnoError(ERANGE));
    return out;
  }
  const ssize_t n = llistxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(ErrnoError(errno));
  std::size_t start = 0;
  // Names come back to back, each ending in a NUL: "user.a\0user.b\0" gives user.a and user.b, and
  // empty pieces are skipped.
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (buf[i] != '\0') continue;
    if (i > start) out.names.emplace_back(buf.data() + start, i - start);
    start = i + 1;
  }
  // A last name that has no terminating NUL is still kept.
  if (start < static_cast<std::size_t>(n)) out.names.emplace_back(buf.data() + start, n - start);
  return out;
}

}  // namespace agents

/*
 * Reads, writes, removes and lists extended attributes, either of a path without following a final
 * symlink (the l-calls) or of an open fd, and turns a failing call's errno into base::Error.
 * ReadWhole handles values of unknown size: it reads into a 1024-byte buffer first, then queries
 * the size and reads again, looping if the value grows in between. The ReadAllXattrs forms list
 * the names first, split them with NamesOf, then read each value and stop at the first failure.
 * XattrValue and XattrList(path, size) instead take a size found earlier by XattrSize or
 * XattrListSize.
 */
#include "clients/jex/volfmt/xattr_io.h"

#include <sys/xattr.h>

#include <cerrno>

namespace volfmt {

// Carries only the errno, with no context text.
base::Error ErrnoError(int errnum) { return base::Error::FromErrno(errnum, ""); }

base::Result<std::size_t> XattrSize(const std::string& path, const char* name) {
  const ssize_t n = lgetxattr(path.c_str(), name, nullptr, 0);
  if (n < 0) return base::Fail(ErrnoError(errno));
  return static_cast<std::size_t>(n);
}

base::Result<std::string> XattrValue(const std::string& path, const char* name, std::size_t size) {
  std::string value(size, '\0');
  // getxattr with size 0 returns the value's size instead of copying it, so only an empty value
  // can be read this way. A positive size means the value no longer fits, and ERANGE is reported.
  if (size == 0) {
    // A zero-sized buffer would only ask for the size again; an empty value reads as empty.
    const ssize_t n = lgetxattr(path.c_str(), name, nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    if (n > 0) return base::Fail(ErrnoError(ERANGE));
    return value;
  }
  const ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return base::Fail(ErrnoError(errno));
  // The value may have shrunk since its size was taken; n is the number of bytes actually copied.
  value.resize(static_cast<std::size_t>(n));
  return value;
}

namespace {

// Most values fit here; a longer one is read again into a buffer of its size.
constexpr std::size_t kFirstRead = 1024;

// `get(buf, size)` is one getxattr call; a value that grows between the size and the read is
// asked for again.
template <class Get>
base::Result<std::string> ReadWhole(Get get) {
  std::string value(kFirstRead, '\0');
  for (;;) {
    ssize_t n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    // Any failure other than a too-small buffer is returned as is.
    if (errno != ERANGE) return base::Fail(ErrnoError(errno));
    n = get(nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    // The buffer is one byte beyond the reported size: a 3000-byte value gets 3001 bytes. If the
    // value grows past that before the next read, ERANGE comes again and the loop queries anew.
    value.assign(static_cast<std::size_t>(n) + 1, '\0');
  }
}

}  // namespace

base::Result<std::string> ReadXattr(const std::string& path, const char* name) {
  return ReadWhole([&](char* buf, std::size_t size) { return lgetxattr(path.c_str(), name, buf, size); });
}

base::Result<std::string> ReadXattr(int fd, const char* name) {
  return ReadWhole([&](char* buf, std::size_t size) { return fgetxattr(fd, name, buf, size); });
}

namespace {

// The names in `list` (each ended by NUL), empty ones left out.
std::vector<std::string> NamesOf(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    // Adjacent NULs would give empty names, which are skipped; a last name with no NUL after it
    // runs to the end of the list.
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Every attribute named in `list` (names ended by NUL) with its value read by `read`.
template <class Read>
base::Result<std::vector<XattrEntry>> ReadListed(const std::string& list, Read read) {
  std::vector<XattrEntry> out;
  for (std::string& name : NamesOf(list)) {
    auto value = read(name.c_str());
    // A name removed between the listing and its read fails the whole call, and the entries read
    // so far are dropped.
    if (!value) return base::Fail(value.error());
    out.push_back(XattrEntry{std::move(name), std::move(*value)});
  }
  return out;
}

}  // namespace

base::Result<std::vector<XattrEntry>> ReadAllXattrs(int fd) {
  auto list = ReadWhole([&](char* buf, std::size_t size) { return flistxattr(fd, buf, size); });
  if (!list) return base::Fail(list.error());
  return ReadListed(*list, [&](const char* name) { return ReadXattr(fd, name); });
}

base::Result<XattrNames> XattrList(int fd) {
  auto list = ReadWhole([&](char* buf, std::size_t size) { return flistxattr(fd, buf, size); });
  if (!list) return base::Fail(list.error());
  return XattrNames{NamesOf(*list)};
}

base::Result<std::vector<XattrEntry>> ReadAllXattrs(const std::string& path) {
  auto list = ReadWhole([&](char* buf, std::size_t size) { return llistxattr(path.c_str(), buf, size); });
  if (!list) return base::Fail(list.error());
  return ReadListed(*list, [&](const char* name) { return ReadXattr(path, name); });
}

base::Error WriteXattr(const std::string& path, const char* name, const void* data, std::size_t size) {
  // Flags 0 create the attribute or replace its existing value.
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
  // As in XattrValue, a zero size succeeds only for an empty list; a non-empty one gives ERANGE.
  if (size == 0) {
    const ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return base::Fail(ErrnoError(errno));
    if (n > 0) return base::Fail(ErrnoError(ERANGE));
    return out;
  }
  const ssize_t n = llistxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(ErrnoError(errno));
  std::size_t start = 0;
  // Each NUL ends a name, and empty names between adjacent NULs are skipped.
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    if (buf[i] != '\0') continue;
    if (i > start) out.names.emplace_back(buf.data() + start, i - start);
    start = i + 1;
  }
  // A final name without a closing NUL is still kept.
  if (start < static_cast<std::size_t>(n)) out.names.emplace_back(buf.data() + start, n - start);
  return out;
}

}  // namespace volfmt

// volfmt/xattr_io.h: reading and writing whole extended attributes with plain system calls.
//
// The migration reads an attribute in two steps (its size, then its value into a buffer of
// that size), and its log lines say which step failed; XattrSize and XattrValue are those
// two steps, ReadXattr both. Errors carry the errno as Go's syscall errors print it ("no data
// available"). Symbolic links are not followed. No shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace volfmt {

base::Result<std::size_t> XattrSize(const std::string& path, const char* name);
// The value read into a buffer of `size` bytes (a longer value fails with ERANGE).
base::Result<std::string> XattrValue(const std::string& path, const char* name, std::size_t size);
// The whole value: one read into a buffer that fits most values, the size asked only when
// the value is longer.
base::Result<std::string> ReadXattr(const std::string& path, const char* name);
// Creates or replaces the attribute.
base::Error WriteXattr(const std::string& path, const char* name, const void* data, std::size_t size);
base::Error RemoveXattr(const std::string& path, const char* name);

// The attribute names of path: the size of the list is asked first, then the list is read
// into a buffer of that size plus `slack` bytes. `size_failed` tells which step failed.
struct XattrNames {
  std::vector<std::string> names;  // in the file system's order, empty names left out
};
base::Result<std::size_t> XattrListSize(const std::string& path);
base::Result<XattrNames> XattrList(const std::string& path, std::size_t size);

// The same on an open descriptor: every attribute of the file with its value, the names in
// the file system's order. Values are read as ReadXattr reads them.
struct XattrEntry {
  std::string name, value;
};
base::Result<std::vector<XattrEntry>> ReadAllXattrs(int fd);
// The same by path (symbolic links not followed): one list read and one read per value for
// attributes that fit a first buffer.
base::Result<std::vector<XattrEntry>> ReadAllXattrs(const std::string& path);
base::Result<std::string> ReadXattr(int fd, const char* name);
// The attribute names of the open file, read as ReadXattr reads a value.
base::Result<XattrNames> XattrList(int fd);

// An errno as Go's syscall.Errno prints it.
base::Error ErrnoError(int errnum);

}  // namespace volfmt

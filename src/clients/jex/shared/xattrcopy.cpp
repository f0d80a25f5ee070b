/*
 * Copies extended attributes from one path to another with the Linux xattr calls: CopyXattr copies
 * one named attribute, CopyAllAttributes walks the source's name list, and both hand each value to
 * WriteCopiedXattr, which skips empty values and turns a failed setxattr into an error. Every
 * failure passes through Failed, which prints the perror text for the failing call and returns the
 * step's fixed error from XattrCopyFailed. Value buffers come from malloc or realloc and are owned
 * by Buffer, so each early return frees them.
 */
#include "clients/jex/shared/xattrcopy.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace shared {
namespace {

// Buffers here come from malloc and realloc, so they are released with free rather than delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// A step's failure as the copies print it (perror of `call`) and report it.
base::Error Failed(XattrStep step, const char* call) {
  // perror runs before the error is built so that errno still holds the failed call's code.
  std::perror(call);
  return XattrCopyFailed(step);
}

}  // namespace

base::Error XattrCopyFailed(XattrStep step) {
  switch (step) {
    case XattrStep::kList: return base::Error::New("copyxattr returned with error while executing listxattr");
    case XattrStep::kRead: return base::Error::New("copyxattr returned with error while executing getxattr");
    case XattrStep::kWrite: return base::Error::New("copyxattr returned with error while executing setxattr");
    case XattrStep::kAlloc: return base::Error::New("copyxattr returned with error while allocating memory");
  }
  // Reached only for a value outside the four enumerators.
  return base::Error::New("copyxattr returned with error");
}

base::Error CopyXattr(const std::string& src_name, const std::string& dst_name, const std::string& attr) {
  const char* src = src_name.c_str();
  const char* dst = dst_name.c_str();
  const char* name = attr.c_str();
  // A value that fits a small buffer is read in one request; a larger one is sized first.
  char small[1024];
  // A value of 1024 bytes or less arrives in this one call; a longer one sets ERANGE, and any
  // other errno counts as a failed read.
  ssize_t n = getxattr(src, name, small, sizeof small);
  if (n >= 0) return WriteCopiedXattr(dst, name, std::string_view(small, static_cast<std::size_t>(n)));
  if (errno != ERANGE) return Failed(XattrStep::kRead, "getxattr");
  // A size query with a null buffer; if the value grows past this size before the next read, that
  // read fails as well.
  ssize_t size = getxattr(src, name, nullptr, 0);
  if (size < 0) return Failed(XattrStep::kRead, "getxattr");
  // Size 0 goes straight to the writer, which prints "<no value>" and writes nothing.
  if (size == 0) return WriteCopiedXattr(dst, name, {});
  Buffer value(static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
  if (!value) return Failed(XattrStep::kAlloc, "malloc");
  n = getxattr(src, name, value.get(), static_cast<std::size_t>(size));
  if (n < 0) return Failed(XattrStep::kRead, "getxattr");
  return WriteCopiedXattr(dst, name, std::string_view(value.get(), static_cast<std::size_t>(n)));
}

namespace {

// An empty value is left out; a failed write is printed.
template <class Write>
base::Error WriteCopied(std::string_view value, Write write) {
  if (value.empty()) {
    std::printf("<no value>\n");
    return {};
  }
  if (write() != 0) return Failed(XattrStep::kWrite, "setxattr");
  return {};
}

}  // namespace

base::Error WriteCopiedXattr(const char* dst, const char* name, std::string_view value) {
  return WriteCopied(value, [&] { return setxattr(dst, name, value.data(), value.size(), 0); });
}

base::Error WriteCopiedXattr(int dst, const char* name, std::string_view value) {
  return WriteCopied(value, [&] { return fsetxattr(dst, name, value.data(), value.size(), 0); });
}

base::Error CopyAllAttributes(const std::string& src_name, const std::string& dst_name) {
  const char* src = src_name.c_str();
  const char* dst = dst_name.c_str();
  ssize_t list_size = listxattr(src, nullptr, 0);
  if (list_size < 0) return Failed(XattrStep::kList, "listxattr");
  if (list_size == 0) {
    std::printf("%s has no attributes.\n", src);
    return {};
  }
  Buffer list(static_cast<char*>(std::malloc(static_cast<std::size_t>(list_size))));
  if (!list) return Failed(XattrStep::kAlloc, "malloc");
  list_size = listxattr(src, list.get(), static_cast<std::size_t>(list_size));
  if (list_size < 0) return Failed(XattrStep::kList, "listxattr");

  // Each failure overwrites result and the loop goes on, so the caller sees only the last one.
  base::Error result;
  Buffer value;
  std::size_t value_cap = 0;
  // listxattr packs the names as NUL-terminated strings back to back, so each step moves past one
  // name and its terminator.
  for (const char* name = list.get(); name < list.get() + list_size; name += std::strlen(name) + 1) {
    ssize_t size = getxattr(src, name, nullptr, 0);
    if (size < 0) {
      result = Failed(XattrStep::kRead, "getxattr");
      continue;
    }
    if (size == 0) {
      (void)WriteCopiedXattr(dst, name, {});
      continue;
    }
    if (value_cap < static_cast<std::size_t>(size) + 1) {
      // The buffer is reused across names and only grows; after a successful realloc the old block
      // belongs to realloc, so it is released rather than freed before grown is adopted.
      char* grown = static_cast<char*>(std::realloc(value.get(), static_cast<std::size_t>(size) + 1));
      if (!grown) {
        // On failure realloc leaves the old block in value, which Buffer frees on return; the loop
        // stops here.
        result = Failed(XattrStep::kAlloc, "malloc");
        break;
      }
      (void)value.release();
      value.reset(grown);
      value_cap = static_cast<std::size_t>(size) + 1;
    }
    // The value may have grown since the size query: the read then fails with ERANGE,
    // counted as a failed read like any other.
    ssize_t n = getxattr(src, name, value.get(), static_cast<std::size_t>(size));
    if (n < 0) {
      result = Failed(XattrStep::kRead, "getxattr");
      continue;
    }
    if (base::Error err = WriteCopiedXattr(dst, name, std::string_view(value.get(), static_cast<std::size_t>(n)))) {
      result = std::move(err);
    }
  }
  return result;
}

}  // namespace shared

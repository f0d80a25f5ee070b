#include "clients/jex/shared/xattrcopy.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace shared {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

base::Error FromCode(int code) {
  const char* text = CopyXattrErrorText(code);
  return *text ? base::Error::New(text) : base::Error{};
}

}  // namespace

const char* CopyXattrErrorText(int code) {
  switch (code) {
    case 1: return "copyxattr returned with error while executing listxattr";
    case 2: return "copyxattr returned with error while executing getxattr";
    case 3: return "copyxattr returned with error while executing setxattr";
    case 4: return "copyxattr returned with error while allocating memory";
    default: return "";
  }
}

int copyxAttr(const char* src, const char* dst, const char* name) {
  // A value that fits a small buffer is read in one request; a larger one is sized first.
  char small[1024];
  ssize_t n = getxattr(src, name, small, sizeof small);
  if (n >= 0) return writeCopiedxAttr(dst, name, std::string_view(small, static_cast<std::size_t>(n)));
  if (errno != ERANGE) {
    std::perror("getxattr");
    return 2;
  }
  ssize_t size = getxattr(src, name, nullptr, 0);
  if (size < 0) {
    std::perror("getxattr");
    return 2;
  }
  if (size == 0) return writeCopiedxAttr(dst, name, {});
  Buffer value(static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1)));
  if (!value) {
    std::perror("malloc");
    return 4;
  }
  n = getxattr(src, name, value.get(), static_cast<std::size_t>(size));
  if (n < 0) {
    std::perror("getxattr");
    return 2;
  }
  return writeCopiedxAttr(dst, name, std::string_view(value.get(), static_cast<std::size_t>(n)));
}

namespace {

// An empty value is left out; a failed write is printed and gives 3.
template <class Write>
int WriteCopied(std::string_view value, Write write) {
  if (value.empty()) {
    std::printf("<no value>\n");
    return 0;
  }
  if (write() != 0) {
    std::perror("setxattr");
    return 3;
  }
  return 0;
}

}  // namespace

int writeCopiedxAttr(const char* dst, const char* name, std::string_view value) {
  return WriteCopied(value, [&] { return setxattr(dst, name, value.data(), value.size(), 0); });
}

int writeCopiedxAttr(int dst, const char* name, std::string_view value) {
  return WriteCopied(value, [&] { return fsetxattr(dst, name, value.data(), value.size(), 0); });
}

int copyAllxAttr(const char* src, const char* dst) {
  ssize_t list_size = listxattr(src, nullptr, 0);
  if (list_size < 0) {
    std::perror("listxattr");
    return 1;
  }
  if (list_size == 0) {
    std::printf("%s has no attributes.\n", src);
    return 0;
  }
  Buffer list(static_cast<char*>(std::malloc(static_cast<std::size_t>(list_size))));
  if (!list) {
    std::perror("malloc");
    return 4;
  }
  list_size = listxattr(src, list.get(), static_cast<std::size_t>(list_size));
  if (list_size < 0) {
    std::perror("listxattr");
    return 1;
  }

  int result = 0;
  Buffer value;
  std::size_t value_cap = 0;
  for (const char* name = list.get(); name < list.get() + list_size; name += std::strlen(name) + 1) {
    ssize_t size = getxattr(src, name, nullptr, 0);
    if (size < 0) {
      std::perror("getxattr");
      result = 2;
      continue;
    }
    if (size == 0) {
      (void)writeCopiedxAttr(dst, name, {});
      continue;
    }
    if (value_cap < static_cast<std::size_t>(size) + 1) {
      char* grown = static_cast<char*>(std::realloc(value.get(), static_cast<std::size_t>(size) + 1));
      if (!grown) {
        std::perror("malloc");
        result = 4;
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
      std::perror("getxattr");
      result = 2;
      continue;
    }
    if (int code = writeCopiedxAttr(dst, name, std::string_view(value.get(), static_cast<std::size_t>(n)))) result = code;
  }
  return result;
}

base::Error CopyXattr(const std::string& src, const std::string& dst, const std::string& name) {
  int code = copyxAttr(src.c_str(), dst.c_str(), name.c_str());
  return code == 1 ? base::Error{} : FromCode(code);
}

base::Error CopyAllAttributes(const std::string& src, const std::string& dst) {
  return FromCode(copyAllxAttr(src.c_str(), dst.c_str()));
}

}  // namespace shared

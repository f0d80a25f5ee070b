/*
 * Names, marks and recognises the flip's temporary files. FlipTemporaryNameOf gives the temporary
 * name, MarkFlipTemporary stores "<inode>/<name>" in the .kivflip attribute of an open file, and
 * FlipTemporaryOwnName accepts an entry only when its name shape, inode and mark all agree.
 * UnmarkFlipTemporary clears the mark through an fd or a path.
 */
#include "clients/jex/volfmt/flip_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/gofmt.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace volfmt {
namespace {

constexpr std::size_t kNameMax = 255;
// A mark's value: an inode number, "/" and a name of at most kNameMax bytes.
constexpr std::size_t kMarkMax = 21 + 1 + kNameMax;

std::string LastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string MarkOf(ino_t ino, std::string_view name) { return std::to_string(ino) + "/" + std::string(name); }

}  // namespace

std::string FlipTemporaryNameOf(std::string_view name) {
  // A name that fits beside the prefix keeps its text; a longer one becomes the prefix plus the 16
  // hex digits of its 64-bit hash.
  if (kFlipTemporaryPrefix.size() + name.size() <= kNameMax) return std::string(kFlipTemporaryPrefix) + std::string(name);
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same name gives the same temporary name in every run
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ULL;
  return std::string(kFlipTemporaryPrefix) + base::Sprintf("%016x", hash);
}

bool HasFlipTemporaryName(std::string_view name) {
  // The bare prefix is not a temporary name; at least one byte must follow it.
  return name.size() > kFlipTemporaryPrefix.size() && name.starts_with(kFlipTemporaryPrefix);
}

base::Error MarkFlipTemporary(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(errno);
  const std::string mark = MarkOf(st.st_ino, name);
  if (::fsetxattr(fd, kFlipMarkXattr, mark.data(), mark.size(), 0) != 0) return ErrnoError(errno);
  return {};
}

base::Error UnmarkFlipTemporary(int fd) {
  // ENODATA means the file had no mark, which counts as done.
  if (::fremovexattr(fd, kFlipMarkXattr) != 0 && errno != ENODATA) return ErrnoError(errno);
  return {};
}

base::Error UnmarkFlipTemporary(const std::string& path) {
  if (::lremovexattr(path.c_str(), kFlipMarkXattr) != 0 && errno != ENODATA) return ErrnoError(errno);
  return {};
}

std::optional<std::string> FlipTemporaryOwnName(int dirfd, const std::string& name) {
  const std::string last = LastElement(name);
  if (!HasFlipTemporaryName(last)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // For a real folder fd the attribute is read through /proc/self/fd, so name resolves inside that
  // folder.
  const std::string path = dirfd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  char value[kMarkMax + 1];
  // The buffer has one spare byte: a longer value fails the call or the length check below, and
  // either way gives nullopt.
  const ssize_t n = ::lgetxattr(path.c_str(), kFlipMarkXattr, value, sizeof value);
  if (n <= 0 || static_cast<std::size_t>(n) > kMarkMax) return std::nullopt;
  const std::string_view mark(value, static_cast<std::size_t>(n));
  const std::size_t slash = mark.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t ino = 0;
  const auto [end, ec] = std::from_chars(mark.data(), mark.data() + slash, ino);
  // All the text before the first slash must be this entry's own inode in decimal: mark
  // "1234/a.txt" passes only on inode 1234, so a copy carrying the mark onto another inode is
  // rejected.
  if (ec != std::errc() || end != mark.data() + slash || ino != static_cast<std::uint64_t>(st.st_ino)) return std::nullopt;
  std::string own(mark.substr(slash + 1));
  // The owner must be one path element whose temporary name is exactly this entry's name, so a
  // hashed name matches only its own source.
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos ||
      own.find('\0') != std::string::npos || FlipTemporaryNameOf(own) != last)
    return std::nullopt;
  return own;
}

}  // namespace volfmt

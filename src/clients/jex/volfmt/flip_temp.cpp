#include "clients/jex/volfmt/flip_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/gofmt.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace volfmt {
namespace {

constexpr std::size_t kNameMax = 255;
// A mark's value: an inode number, "/" and a name of at most kNameMax bytes.
constexpr std::size_t kMarkMax = 21 + 1 + kNameMax;
// A placed copy's: that, "/", a size, "/", seconds, "." and nine digits.
constexpr std::size_t kPlacedMarkMax = kMarkMax + 1 + 20 + 1 + 21 + 1 + 9;

std::string LastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string MarkOf(ino_t ino, std::string_view name) { return std::to_string(ino) + "/" + std::string(name); }

}  // namespace

std::string FlipTemporaryNameOf(std::string_view name) {
  if (kFlipTemporaryPrefix.size() + name.size() <= kNameMax) return std::string(kFlipTemporaryPrefix) + std::string(name);
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same name gives the same temporary name in every run
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ULL;
  return std::string(kFlipTemporaryPrefix) + base::Sprintf("%016x", hash);
}

bool HasFlipTemporaryName(std::string_view name) {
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
  if (::fremovexattr(fd, kFlipMarkXattr) != 0 && errno != ENODATA) return ErrnoError(errno);
  return {};
}

base::Error UnmarkFlipTemporary(const std::string& path) {
  if (::lremovexattr(path.c_str(), kFlipMarkXattr) != 0 && errno != ENODATA) return ErrnoError(errno);
  return {};
}

base::Error MarkPlacedFlipCopy(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(errno);
  std::string nsec = std::to_string(st.st_mtim.tv_nsec);
  nsec.insert(0, 9 - std::min<std::size_t>(9, nsec.size()), '0');
  const std::string mark = MarkOf(st.st_ino, name) + "/" + std::to_string(st.st_size) + "/" +
                           std::to_string(st.st_mtim.tv_sec) + "." + nsec;
  if (::fsetxattr(fd, kFlipMarkXattr, mark.data(), mark.size(), 0) != 0) return ErrnoError(errno);
  return {};
}

namespace {

// The placed mark `mark` of a file with inode `ino`, parsed.
std::optional<PlacedFlipCopy> ParsePlaced(std::string_view mark, ino_t ino) {
  // "<inode>/<name>/<size>/<seconds>.<nanoseconds>": the name lies between the first '/' and
  // the last two.
  auto number = [](std::string_view text, std::int64_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= 0;
  };
  const std::size_t first = mark.find('/');
  const std::size_t last = mark.rfind('/');
  if (first == std::string_view::npos || last == first) return std::nullopt;
  const std::size_t middle = mark.rfind('/', last - 1);
  if (middle == first) return std::nullopt;
  const std::string_view when = mark.substr(last + 1);
  const std::size_t dot = when.find('.');
  std::int64_t inode = 0, size = 0, sec = 0, nsec = 0;
  if (dot == std::string_view::npos || !number(mark.substr(0, first), inode) ||
      !number(mark.substr(middle + 1, last - middle - 1), size) || !number(when.substr(0, dot), sec) ||
      !number(when.substr(dot + 1), nsec) || nsec >= 1000000000 || static_cast<std::uint64_t>(inode) != ino)
    return std::nullopt;
  PlacedFlipCopy placed;
  placed.name = std::string(mark.substr(first + 1, middle - first - 1));
  if (placed.name.empty() || placed.name == "." || placed.name == ".." || placed.name.find('/') != std::string::npos ||
      placed.name.find('\0') != std::string::npos)
    return std::nullopt;
  placed.size = size;
  placed.mtime.tv_sec = static_cast<time_t>(sec);
  placed.mtime.tv_nsec = static_cast<long>(nsec);
  return placed;
}

}  // namespace

std::optional<PlacedFlipCopy> PlacedFlipCopyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char value[kPlacedMarkMax + 1];
  const ssize_t n = ::fgetxattr(fd, kFlipMarkXattr, value, sizeof value);
  if (n <= 0 || static_cast<std::size_t>(n) > kPlacedMarkMax) return std::nullopt;
  return ParsePlaced(std::string_view(value, static_cast<std::size_t>(n)), st.st_ino);
}

std::optional<std::string> FlipTemporaryOwnName(int dirfd, const std::string& name) {
  const std::string last = LastElement(name);
  if (!HasFlipTemporaryName(last)) return std::nullopt;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string path = dirfd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  char value[kPlacedMarkMax + 1];
  const ssize_t n = ::lgetxattr(path.c_str(), kFlipMarkXattr, value, sizeof value);
  if (n <= 0 || static_cast<std::size_t>(n) > kPlacedMarkMax) return std::nullopt;
  std::string_view mark(value, static_cast<std::size_t>(n));
  // A copy marked as placed just before it takes its name is still the flip's temporary while
  // it has the temporary name: the name it stands in for ends at the next '/'.
  if (ParsePlaced(mark, st.st_ino)) mark = mark.substr(0, mark.find('/', mark.find('/') + 1));
  const std::size_t slash = mark.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t ino = 0;
  const auto [end, ec] = std::from_chars(mark.data(), mark.data() + slash, ino);
  if (ec != std::errc() || end != mark.data() + slash || ino != static_cast<std::uint64_t>(st.st_ino)) return std::nullopt;
  std::string own(mark.substr(slash + 1));
  if (own.empty() || own == "." || own == ".." || own.find('/') != std::string::npos ||
      own.find('\0') != std::string::npos || FlipTemporaryNameOf(own) != last)
    return std::nullopt;
  return own;
}

}  // namespace volfmt

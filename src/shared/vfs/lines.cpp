/*
 * Small text helpers: one reads a whole file into memory, one walks content line by line under a
 * length limit, and two cut a line into fields in different ways. ForEachLine, SplitBlanks and
 * Fields return views into the caller's string, which must outlive them.
 */
#include "shared/vfs/lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vfs::internal {

namespace {
// A line is measured before any carriage return is dropped, so 65535 bytes pass and 65536 fail.
constexpr std::size_t kMaxLine = 64 * 1024;
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Error::FromErrno(errno, "read", path);
      ::close(fd);
      return base::Fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Stopping through the callback is not an error; only an over-long line returns one. A final line
// feed leaves content empty, so no extra empty line is reported.
base::Error ForEachLine(std::string_view content, const std::function<bool(std::string_view)>& line) {
  while (!content.empty()) {
    auto lf = content.find('\n');
    std::string_view l = content.substr(0, lf);
    // A line and its line feed must fit the 64 KiB buffer.
    if (l.size() >= kMaxLine) return base::Error::New("bufio.Scanner: token too long");
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (!line(l)) return {};
    if (lf == std::string_view::npos) break;
    content.remove_prefix(lf + 1);
  }
  return {};
}

// There is always at least one field: empty text gives one empty field, and "a", two blanks, "b"
// gives "a", "" and "b".
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    auto blank = text.find(' ');
    out.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) return out;
    text.remove_prefix(blank + 1);
  }
}

// Unlike SplitBlanks, tabs and other white space also separate, runs count as one separator, and
// empty text gives no fields.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace vfs::internal

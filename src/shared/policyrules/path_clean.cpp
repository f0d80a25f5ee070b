/*
 * Lexically cleans slash-separated paths in one pass, writing into a buffer the caller supplies.
 * Clean sizes that buffer from the input, and Dir cleans everything up to the last slash. Base
 * only trims and slices.
 */
#include "shared/policyrules/path_clean.h"

namespace policyrules {

std::size_t CleanInto(std::string_view path, char* out) {
  if (path.empty()) {
    out[0] = '.';
    return 1;
  }
  const std::size_t n = path.size();
  const bool rooted = path[0] == '/';
  std::size_t r = 0;       // next byte of `path` to read
  std::size_t w = 0;       // bytes written to `out`
  std::size_t dotdot = 0;  // `out` may not be shortened below this by ".."
  if (rooted) {
    out[w++] = '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;  // "." element
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;  // ".." element
      // Example "/a/b/..": out is "/a/b" and w is 4; the loop stops on the slash at 2, which
      // leaves "/a".
      if (w > dotdot) {
        --w;  // back up over the last element
        while (w > dotdot && out[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) out[w++] = '/';
        out[w++] = '.';
        out[w++] = '.';
        dotdot = w;
      }
    } else {
      // Every element but the first one after the root or the start gets a separator first.
      if ((rooted && w != 1) || (!rooted && w != 0)) out[w++] = '/';
      for (; r < n && path[r] != '/'; ++r) out[w++] = path[r];
    }
  }
  // Every element cancelled out, as in "a/..".
  if (w == 0) {
    out[0] = '.';
    return 1;
  }
  return w;
}

std::string Clean(std::string_view path) {
  // CleanInto writes at most max(size, 1) bytes; the resize trims the buffer to the cleaned
  // length.
  std::string out(path.empty() ? 1 : path.size(), '\0');
  out.resize(CleanInto(path, out.data()));
  return out;
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  // The prefix keeps its slash, so "/b" gives "/" rather than "", which Clean would turn into ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace policyrules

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
      if ((rooted && w != 1) || (!rooted && w != 0)) out[w++] = '/';
      for (; r < n && path[r] != '/'; ++r) out[w++] = path[r];
    }
  }
  if (w == 0) {
    out[0] = '.';
    return 1;
  }
  return w;
}

std::string Clean(std::string_view path) {
  std::string out(path.empty() ? 1 : path.size(), '\0');
  out.resize(CleanInto(path, out.data()));
  return out;
}

}  // namespace policyrules

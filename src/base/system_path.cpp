/*
 * Puts a fixed absolute path under $KIV_ROOT with its trailing slashes trimmed: root "/r/" and
 * "/etc/mtab" give "/r/etc/mtab".
 */
#include "base/system_path.h"

#include <cstdlib>

namespace base {

std::string SystemPath(std::string_view absolute_path) {
  const char* root = std::getenv("KIV_ROOT");
  if (root == nullptr || *root == '\0') return std::string(absolute_path);
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (absolute_path.empty() || absolute_path.front() != '/') path += '/';
  path += absolute_path;
  return path;
}

}  // namespace base

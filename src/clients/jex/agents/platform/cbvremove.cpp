#include "clients/jex/agents/platform/cbvremove.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

constexpr const char* kCbvSig = ".cbvsig";

// The system call's error as a bare errno text ("no data available").
base::Error RemoveSig(const std::string& path) {
  if (::removexattr(path.c_str(), kCbvSig) == 0) return {};
  return base::Error::FromErrno(errno, "");
}

// Clears ".cbvsig" of one directory. False when the walk must stop.
bool ClearDirectory(const std::string& path) {
  if (::removexattr(path.c_str(), kCbvSig) == 0 || errno == ENODATA) return true;
  const base::Error first = base::Error::FromErrno(errno, "");
  qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s with error %v", path, first);

  const std::int32_t word = GetExtendedAttributeValue(path.c_str());
  if (RemoveReadOnlyProperty(path.c_str(), word)) {
    qlog::Error(base::Sprintf("Failed to prepare file %s in order to delete .cbvsig attribute, err: %v", path, first));
    return false;
  }
  if (base::Error again = RemoveSig(path); again) {
    qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s even after removing readonly property  with error %v",
                 path, again);
  } else {
    qlog::Errorf("Delete Tier: Remove of cbvsig successfull on file %s after removing readonly property", path);
  }
  if (setStatXattr(path.c_str(), word)) {
    qlog::Error(base::Sprintf("Error setting file attributes for file %s ", path));
    return false;
  }
  return true;
}

// The names in `dir`, sorted; false when it cannot be read.
bool ReadNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return ok;
}

// Visits `path` and, for a directory, everything below it. False when the walk must stop.
bool Walk(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  if (!ClearDirectory(path)) return false;
  std::vector<std::string> names;
  if (!ReadNames(path, names)) return false;
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : names) {
    if (!Walk(prefix + name)) return false;
  }
  return true;
}

}  // namespace

void RemoveCBVAttributesForDelete(const std::string& volume) {
  auto mount = vfs::GetMountPathFromVolumeName(volume);
  if (!mount || mount->empty()) return;
  Walk(*mount);
}

}  // namespace agents

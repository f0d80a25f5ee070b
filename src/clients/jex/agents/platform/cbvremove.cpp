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

// Clears ".cbvsig" of one directory. An error when the walk must stop.
base::Error ClearDirectory(const std::string& path) {
  if (::removexattr(path.c_str(), kCbvSig) == 0 || errno == ENODATA) return {};
  const base::Error first = base::Error::FromErrno(errno, "");
  qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s with error %v", path, first);

  const std::int32_t word = GetExtendedAttributeValue(path.c_str());
  if (base::Error err = RemoveReadOnlyProperty(path.c_str(), word)) {
    qlog::Error(base::Sprintf("Failed to prepare file %s in order to delete .cbvsig attribute, err: %v", path, first));
    return err;
  }
  if (base::Error again = RemoveSig(path); again) {
    qlog::Errorf("Delete Tier: Remove of cbvsig failed on file %s even after removing readonly property  with error %v",
                 path, again);
  } else {
    qlog::Errorf("Delete Tier: Remove of cbvsig successfull on file %s after removing readonly property", path);
  }
  if (base::Error err = setStatXattr(path.c_str(), word)) {
    qlog::Error(base::Sprintf("Error setting file attributes for file %s ", path));
    return err;
  }
  return {};
}

// The names in `dir`, sorted, or the error that kept it from being read.
base::Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", dir));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::Fail(base::Error::FromErrno(read_errno, "readdirent", dir));
  std::sort(names.begin(), names.end());
  return names;
}

// Visits `path` and, for a directory, everything below it. An error when the walk must stop.
base::Error Walk(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) return {};
  if (base::Error err = ClearDirectory(path)) return err;
  const auto names = ReadNames(path);
  if (!names) return names.error();
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& name : *names) {
    if (base::Error err = Walk(prefix + name)) return err;
  }
  return {};
}

}  // namespace

void RemoveCBVAttributesForDelete(const std::string& volume) {
  auto mount = vfs::GetMountPathFromVolumeName(volume);
  if (!mount || mount->empty()) return;
  (void)Walk(*mount);  // the outcome is only logged, as the steps log it
}

}  // namespace agents

// wuqfs/volumes.h: the volumes of a mount and their lines in the mount table.
//
// A volume is a folder directly below the backing folder, seen as a folder directly below
// the mount point; each has a "._VELMARK" folder at its root. The mount table keeps one line
// per volume: "<volume> <mount point>/<volume> wuqvol rw 0 0". Lines of other mounts and
// other file systems are left as they are; the file is replaced atomically, under a lock
// file beside it, so several instances can share one table.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace wuqfs {

inline constexpr const char* kVelmarkDir = "._VELMARK";

class Volumes {
 public:
  // `backing_fd`: an open descriptor of the backing folder; `mount_point`: absolute.
  Volumes(int backing_fd, std::string mount_point, std::string mtab_path, std::string hidden_name);

  // Takes every folder of the backing folder as a volume and writes the mount table.
  int Load();
  // Makes the folder `name` (mode `mode`) with its "._VELMARK" and adds its line. -errno.
  int Add(const std::string& name, unsigned mode);
  // Removes a volume that holds nothing but an empty "._VELMARK". -errno.
  int Remove(const std::string& name);
  // Removes this mount's lines from the mount table (at unmount).
  void Forget();

  bool Has(const std::string& name);
  std::set<std::string> Names();

 private:
  int WriteTable(bool with_ours);

  int backing_fd_;
  std::string mount_point_;
  std::string mtab_;
  std::string hidden_;
  std::mutex mu_;
  std::set<std::string> names_;
};

// The mount table's escaped form of a field (blank, tab, new line and backslash as \ooo).
std::string EscapeMountField(const std::string& field);

}  // namespace wuqfs

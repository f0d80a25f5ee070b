// vfs/mount_table.h: volumes of the volume file system in the mount table "/etc/mtab", and the
// tier pair marker that names a primary volume's secondary.
//
//   vfs::MountTables tables;                       // one per process, kept by its owner
//   auto table = tables.Current();                 // re-read only when the table changed
//   auto mount = table->MountPathFromVolumeName("vol1/");   // "/media/wuq/VOL1"
//   auto volume = table->BareVolumeFromMountPath("/media/wuq/VOL1");   // "VOL1"
//
// A volume's mount line has the volume name as its device, its mount path and the type
// "wuqvol". A MountTable is one reading of the table; every lookup of one snapshot sees the
// same lines. The free functions at the end read the table anew at every call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vfs {

// One reading of the mount table (or the error that kept it from being read, which every
// lookup then returns).
class MountTable {
 public:
  // Reads the table at `path` now.
  static MountTable Read(const std::string& path);
  // Reads the system's table ("/etc/mtab", under KIV_ROOT when set).
  static MountTable ReadSystem();
  // A table of the given lines (tests).
  static MountTable FromContent(std::string content);

  // Whether the table was read; its error otherwise.
  base::Error ReadError() const { return read_error_; }

  // The mount path of the volume named by `volume`: surrounding white space and trailing "/"
  // are removed and only the last path element is kept, then matched against the device of the
  // "wuqvol" lines ignoring case. Error "\"<name>\" is not a valid WUQ volume".
  base::Result<std::string> MountPathFromVolumeName(std::string_view volume) const;

  // The volume mounted exactly at `path` (surrounding white space and trailing "/" removed).
  // Lines are cut at single blanks here, so only blank-separated lines can match.
  base::Result<std::string> BareVolumeFromMountPath(std::string_view path) const;

  // Sets volumes[name] = mount path for every "wuqvol" line (a later line wins). When the table
  // could not be read the map is left as it was and the error returned.
  base::Error VolumeMap(std::map<std::string, std::string>& volumes) const;

  // The secondary of the tier pair (or, with `pxt`, the shadow pair) whose primary is `volume`,
  // from the marker "<mount>/._VELMARK/.vol.kiv" (".vol.pxt"), whose lines read
  // "<primary> <secondary>". The marker is read at each call; the mount comes from this table.
  base::Result<std::string> SecondaryName(std::string_view volume, bool pxt) const;

 private:
  MountTable() = default;

  std::string content_;
  base::Error read_error_;
};

// The mount table of a process, read again only when it changed: one shared snapshot for all
// callers in between. Safe for concurrent use.
//
// On a table of the proc file system (/etc/mtab is a link to /proc/self/mounts) a change is
// what poll() reports as POLLPRI on a descriptor kept open. On a plain file (the test bed's
// table) it is a change event of the file in its folder, or a change of its device, inode,
// size, modification or change time; where no event can be watched for, every call reads.
class MountTables {
 public:
  // The system's table: "/etc/mtab", under KIV_ROOT as it is set at each call.
  MountTables();
  // The table at `path`.
  explicit MountTables(std::string path);
  ~MountTables();
  MountTables(const MountTables&) = delete;
  MountTables& operator=(const MountTables&) = delete;

  // The current snapshot. A table that could not be read is tried again at the next call.
  std::shared_ptr<const MountTable> Current();

  // How often the table was read so far.
  std::uint64_t Reads() const;

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const FileId& o) const;
  };

  std::string PathNow() const;
  void Watch(const std::string& path);  // under mu_
  void Unwatch();                       // under mu_
  bool ChangedLocked();                 // under mu_

  const std::string fixed_path_;  // empty: the system's table
  mutable std::mutex mu_;
  std::string watched_path_;
  int proc_fd_ = -1;     // the table, when it is of the proc file system
  int notify_fd_ = -1;   // change events of the table's folder
  int notify_wd_ = -1;
  bool have_id_ = false;
  FileId id_;            // of the file the snapshot was read from
  bool dirty_ = true;
  std::shared_ptr<const MountTable> snapshot_;
  std::uint64_t reads_ = 0;
};

// The lookups above on a fresh reading of the system's table, for callers that hold no
// MountTables.
base::Result<std::string> GetMountPathFromVolumeName(std::string_view volume);
base::Result<std::string> GetBareVolumeFromMountPath(std::string_view path);
base::Error InitVolumeMap(std::map<std::string, std::string>& volumes);
base::Result<std::string> GetSecondaryName(std::string_view volume, bool pxt);

}  // namespace vfs

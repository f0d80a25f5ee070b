/*
 * Parses the mount table into lookups between WUQ volume names and mount paths, and reads a
 * volume's tier marker file for its secondary name. MountTable holds one reading of the file or
 * the error of that reading, and every lookup returns the error first. MountTables caches one
 * reading and reads again only when the file shows a change. A proc file shows a change through
 * POLLPRI; any other file through inotify on its folder and a comparison of its identity. The free
 * functions at the end read the file afresh on each call.
 */
#include "shared/vfs/mount_table.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.h"
#include "base/system_path.h"
#include "shared/vfs/lines.h"

namespace vfs {
namespace {

constexpr std::string_view kMountTable = "/etc/mtab";
constexpr std::string_view kVolumeType = "wuqvol";

// All-white text gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) + 1 - first);
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

base::Error NotAVolume(std::string_view name) {
  return base::Error::New("\"" + std::string(name) + "\" is not a valid WUQ volume");
}

// "mtab" gives ".", "/mtab" gives "/", and "/etc/mtab" gives "/etc".
std::string_view Folder(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A failed reading still yields a table: the error is kept and content stays empty, so lookups
// report that error instead of "not a valid volume".
MountTable MountTable::Read(const std::string& path) {
  MountTable t;
  auto content = internal::ReadFile(path);
  if (!content) {
    t.read_error_ = base::Error::New("Failed to open /etc/mtab file with error " + content.error().Text());
  } else {
    t.content_ = std::move(*content);
  }
  return t;
}

MountTable MountTable::ReadSystem() { return Read(base::SystemPath(kMountTable)); }

MountTable MountTable::FromContent(std::string content) {
  MountTable t;
  t.content_ = std::move(content);
  return t;
}

// Only the last path element is matched, case-insensitively, against the first field of lines
// whose third field is the volume type and that have more than three fields; " /vols/VOL1/ "
// matches a line starting "vol1", and the first such line wins.
base::Result<std::string> MountTable::MountPathFromVolumeName(std::string_view volume) const {
  std::string_view name = TrimTrailingSlashes(TrimSpace(volume));
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (read_error_) return base::Fail(read_error_);
  std::string found;
  bool matched = false;
  internal::ForEachLine(content_, [&](std::string_view line) {
    auto f = internal::Fields(line);
    if (f.size() > 3 && f[2] == kVolumeType && base::EqualFoldAscii(f[0], name)) {
      found = std::string(f[1]);
      matched = true;
      return false;
    }
    return true;
  });
  if (!matched) return base::Fail(NotAVolume(name));
  return found;
}

// Fields here are cut at single blanks, and the second field must equal the path exactly, on any
// line whatever its type; a line with two blanks between fields never matches.
base::Result<std::string> MountTable::BareVolumeFromMountPath(std::string_view path) const {
  std::string_view clean = TrimTrailingSlashes(TrimSpace(path));
  if (read_error_) return base::Fail(read_error_);
  std::string found;
  bool matched = false;
  internal::ForEachLine(content_, [&](std::string_view line) {
    auto f = internal::SplitBlanks(line);
    if (f.size() >= 2 && f[1] == clean) {
      found = std::string(f[0]);
      matched = true;
      return false;
    }
    return true;
  });
  if (!matched) return base::Fail(NotAVolume(clean));
  return found;
}

// Adds to the caller's map without clearing it; a volume listed twice keeps the mount path from
// its later line.
base::Error MountTable::VolumeMap(std::map<std::string, std::string>& volumes) const {
  if (read_error_) return read_error_;
  internal::ForEachLine(content_, [&](std::string_view line) {
    auto f = internal::Fields(line);
    if (f.size() > 3 && f[2] == kVolumeType) volumes[std::string(f[0])] = std::string(f[1]);
    return true;
  });
  return {};
}

base::Result<std::string> MountTable::SecondaryName(std::string_view volume, bool pxt) const {
  auto mount = MountPathFromVolumeName(volume);
  // The mount lookup's error is passed on unchanged.
  if (!mount) return mount;
  std::string marker = *mount + (pxt ? "/._VELMARK/.vol.pxt" : "/._VELMARK/.vol.kiv");
  auto content = internal::ReadFile(marker);
  if (!content) return base::Fail("Failed to open tier config file " + marker);
  // This error stands unless some line names the volume, compared as passed and without the
  // trimming of the mount lookup; a line with fewer than two fields stops the scan with its own
  // error, even if a later line would match.
  base::Error err = base::Error::New("Cannot fetch secondary volume name");
  std::string secondary;
  internal::ForEachLine(*content, [&](std::string_view line) {
    auto f = internal::SplitBlanks(line);
    if (f.size() < 2) {
      err = base::Error::New("Secondary name is missing in .vol.kiv file for volume");
      return false;
    }
    if (f[0] == volume) {
      secondary = std::string(f[1]);
      err = {};
      return false;
    }
    return true;
  });
  if (err) return base::Fail(err);
  return secondary;
}

// ---- MountTables ----

bool MountTables::FileId::operator==(const FileId& o) const {
  // Device, inode, size and both times must all match, so both a rewrite in place and a
  // replacement by rename count as different.
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

MountTables::MountTables() = default;

// A fixed path bypasses base::SystemPath, which is otherwise consulted on every call.
MountTables::MountTables(std::string path) : fixed_path_(std::move(path)) {}

MountTables::~MountTables() {
  std::lock_guard lock(mu_);
  Unwatch();
}

std::string MountTables::PathNow() const {
  return fixed_path_.empty() ? base::SystemPath(kMountTable) : fixed_path_;
}

// Callers hold mu_; clearing watched_path_ makes the next Current set up the watch again.
void MountTables::Unwatch() {
  if (proc_fd_ >= 0) ::close(proc_fd_);
  if (notify_fd_ >= 0) ::close(notify_fd_);
  proc_fd_ = notify_fd_ = notify_wd_ = -1;
  watched_path_.clear();
}

// A proc file is watched by polling its open descriptor for POLLPRI, and any other file through
// inotify on its folder, since the file may be replaced by rename. If inotify cannot be set up,
// notify_wd_ stays -1 and ChangedLocked reports a change every time.
void MountTables::Watch(const std::string& path) {
  watched_path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      // Its poll state starts as of this open: a change from here on shows as POLLPRI.
      proc_fd_ = fd;
      return;
    }
    ::close(fd);
  }
  notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_fd_ < 0) return;
  const std::string folder(Folder(path));
  notify_wd_ = ::inotify_add_watch(notify_fd_, folder.c_str(),
                                   IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF);
}

// Drains every pending inotify event; an event naming the table's base name, an overflow or the
// loss of the folder counts as a change, while other files in the folder, such as /etc/hosts, are
// read and ignored. A failed poll on a proc file counts as a change.
bool MountTables::ChangedLocked() {
  if (proc_fd_ >= 0) {
    pollfd p{.fd = proc_fd_, .events = POLLPRI, .revents = 0};
    if (::poll(&p, 1, 0) < 0) return true;
    return (p.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
  }
  bool changed = notify_wd_ < 0;
  if (notify_wd_ >= 0) {
    const std::string_view name = BaseName(watched_path_);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(notify_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) changed = true;
        break;
      }
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          changed = true;
          // The folder is gone or moved: watch it anew at the next call.
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) watched_path_.clear();
        } else if (ev->len > 0 && std::string_view(ev->name) == name) {
          changed = true;
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  // Also a table reached through a link, whose own folder is not watched.
  struct stat st {};
  // When the last reading recorded no identity, or stat fails now, a change is assumed, so a
  // missing file is read again on every call.
  if (!have_id_ || ::stat(watched_path_.empty() ? PathNow().c_str() : watched_path_.c_str(), &st) != 0) return true;
  const FileId now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return changed || !(now == id_);
}

// The cached snapshot is returned when nothing changed and the last reading succeeded; a failed
// reading sets dirty_, so it is retried on each call. Snapshots are shared and never modified, so
// a caller keeps its own even after a newer one replaces it.
std::shared_ptr<const MountTable> MountTables::Current() {
  std::lock_guard lock(mu_);
  const std::string path = PathNow();
  // ChangedLocked consumes pending events, so it is called only when the path is the one already
  // watched.
  bool changed = path == watched_path_ && ChangedLocked();
  if (path != watched_path_) {  // another root, or the folder went: watch before reading
    Unwatch();
    Watch(path);
    changed = true;
  }
  if (snapshot_ && !dirty_ && !changed) return snapshot_;

  // The file's identity before its reading: a change during the reading shows next time.
  struct stat st {};
  have_id_ = proc_fd_ < 0 && ::stat(path.c_str(), &st) == 0;
  if (have_id_) id_ = FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  auto table = std::make_shared<const MountTable>(MountTable::Read(path));
  // reads_ counts real readings, not calls, so callers can see whether the cache was used.
  ++reads_;
  dirty_ = static_cast<bool>(table->ReadError());
  snapshot_ = std::move(table);
  return snapshot_;
}

std::uint64_t MountTables::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// ---- One reading per call ----

base::Result<std::string> GetMountPathFromVolumeName(std::string_view volume) {
  // Each of these reads the table afresh, without the MountTables cache.
  return MountTable::ReadSystem().MountPathFromVolumeName(volume);
}

base::Result<std::string> GetBareVolumeFromMountPath(std::string_view path) {
  return MountTable::ReadSystem().BareVolumeFromMountPath(path);
}

base::Error InitVolumeMap(std::map<std::string, std::string>& volumes) {
  return MountTable::ReadSystem().VolumeMap(volumes);
}

base::Result<std::string> GetSecondaryName(std::string_view volume, bool pxt) {
  return MountTable::ReadSystem().SecondaryName(volume, pxt);
}

}  // namespace vfs

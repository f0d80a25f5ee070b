/*
 * Keeps the set of volume names and the mount table in step with the backing folder. Each change
 * makes or removes the folders first, then WriteTable rewrites the table from names_ under mu_,
 * and a failed step is undone so that the folders, names_ and the table agree. WriteTable also
 * holds an flock on a file beside the table, so instances sharing one table do not interleave
 * their rewrites.
 */
#include "volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

namespace wuqfs {

std::string EscapeMountField(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char buf[5];
      // Three octal digits, e.g. a blank becomes \040; buf fits the backslash, the digits and the
      // terminator.
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

Volumes::Volumes(int backing_fd, std::string mount_point, std::string mtab_path, std::string hidden_name)
    : backing_fd_(backing_fd), mount_point_(std::move(mount_point)), mtab_(std::move(mtab_path)),
      hidden_(std::move(hidden_name)) {}

int Volumes::Load() {
  std::lock_guard lock(mu_);
  int fd = openat(backing_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // On success the DIR owns fd and closedir closes it; on failure it is closed here.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -errno;
  }
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == hidden_) continue;
    struct stat st;
    // Only real folders count: symlinks are not followed, and a folder whose marker cannot be made
    // is left out.
    if (fstatat(backing_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string velmark = name + "/" + kVelmarkDir;
    if (mkdirat(backing_fd_, velmark.c_str(), 0755) != 0 && errno != EEXIST) continue;
    names_.insert(name);
  }
  closedir(dir);
  return WriteTable(true);
}

int Volumes::Add(const std::string& name, unsigned mode) {
  std::lock_guard lock(mu_);
  if (name == hidden_) return -EPERM;
  if (mkdirat(backing_fd_, name.c_str(), mode) != 0) return -errno;
  std::string velmark = name + "/" + kVelmarkDir;
  if (mkdirat(backing_fd_, velmark.c_str(), 0755) != 0) {
    int e = errno;
    unlinkat(backing_fd_, name.c_str(), AT_REMOVEDIR);
    return -e;
  }
  names_.insert(name);
  // A failed table write takes back the name and both folders, so the volume is as if never added.
  if (int rc = WriteTable(true); rc != 0) {
    names_.erase(name);
    unlinkat(backing_fd_, velmark.c_str(), AT_REMOVEDIR);
    unlinkat(backing_fd_, name.c_str(), AT_REMOVEDIR);
    return rc;
  }
  return 0;
}

int Volumes::Remove(const std::string& name) {
  std::lock_guard lock(mu_);
  std::string velmark = name + "/" + kVelmarkDir;
  // Only the marker folder may stand in the way; anything else makes the volume not empty.
  if (unlinkat(backing_fd_, velmark.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return -errno;
  // rmdir fails, e.g. with ENOTEMPTY, when anything besides the marker remains; the marker is made
  // again so the volume keeps it.
  if (unlinkat(backing_fd_, name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    mkdirat(backing_fd_, velmark.c_str(), 0755);
    return -e;
  }
  names_.erase(name);
  return WriteTable(true);
}

void Volumes::Forget() {
  std::lock_guard lock(mu_);
  WriteTable(false);
}

bool Volumes::Has(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.count(name) != 0;
}

std::set<std::string> Volumes::Names() {
  std::lock_guard lock(mu_);
  return names_;
}

// Every caller holds mu_, so names_ does not change while it is written.
int Volumes::WriteTable(bool with_ours) {
  std::string lock_path = mtab_ + ".wuqfs-lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return -errno;
  flock(lock_fd, LOCK_EX);

  // Keep every line that is not one of this mount's volume lines.
  std::string prefix = EscapeMountField(mount_point_) + "/";
  std::string kept;
  if (FILE* in = std::fopen(mtab_.c_str(), "re")) {
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) > 0) {
      std::string_view l(line, static_cast<std::size_t>(n));
      std::size_t a = l.find(' ');
      std::size_t b = a == std::string_view::npos ? a : l.find(' ', a + 1);
      // A line is ours when its second field starts with the escaped mount point plus "/" and its
      // third is wuqvol: with mount point /mnt/w, "VOL1 /mnt/w/VOL1 wuqvol rw 0 0" goes and "proc
      // /proc proc rw 0 0" stays.
      bool ours = b != std::string_view::npos && l.substr(a + 1, b - a - 1).starts_with(prefix) &&
                  l.substr(b + 1).starts_with("wuqvol ");
      if (!ours) {
        kept.append(l);
        if (kept.back() != '\n') kept += '\n';
      }
    }
    std::free(line);
    std::fclose(in);
  }
  // names_ is ordered, so the lines come sorted by name; a table that cannot be opened starts
  // empty.
  if (with_ours)
    for (const auto& name : names_)
      kept += EscapeMountField(name) + " " + prefix + EscapeMountField(name) + " wuqvol rw 0 0\n";

  std::string tmp = mtab_ + ".wuqfs-tmp";
  int rc = 0;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    rc = -errno;
  } else {
    ssize_t w = write(fd, kept.data(), kept.size());
    if (w != static_cast<ssize_t>(kept.size())) rc = w < 0 ? -errno : -EIO;
    if (close(fd) != 0 && rc == 0) rc = -errno;
    // The rename replaces the table at once, so readers see the old or the new text whole; a short
    // write counts as EIO, and any failure removes the temporary file and leaves the table as it
    // was.
    if (rc == 0 && rename(tmp.c_str(), mtab_.c_str()) != 0) rc = -errno;
    if (rc != 0) unlink(tmp.c_str());
  }
  flock(lock_fd, LOCK_UN);
  close(lock_fd);
  return rc;
}

}  // namespace wuqfs

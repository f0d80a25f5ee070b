/*
 * Reads and sets a file's access and modification times to the nanosecond. A path variant and an
 * open-descriptor variant both log the times before they set them. GoFormat renders a FileTime in
 * Go's default time text for that log line.
 */
#include "clients/jex/shared/timestamps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "shared/qlog/qlog.h"

namespace shared {

void GoFormat(std::string& out, const FileTime& t, bool) {
  time_t secs = static_cast<time_t>(t.Sec);
  struct tm local {};
  // The seconds are broken down in the process's local time zone.
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  out += buf;
  if (t.Nsec != 0) {
    char frac[16];
    // The fraction is printed as nine zero-padded digits, then trailing zeros are cut, so an Nsec
    // of 500000000 shows as ".5". The loop always stops because Nsec is nonzero.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(t.Nsec));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // The numeric UTC offset and the zone abbreviation follow the time.
  std::strftime(buf, sizeof buf, " %z %Z", &local);
  out += buf;
}

base::Error GetFileTimeStamps(const std::string& path, TimeStampPair& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat", path);
  // Index 0 holds the access time and index 1 the modification time. stat follows symbolic links.
  out[0] = FileTime{st.st_atim.tv_sec, st.st_atim.tv_nsec};
  out[1] = FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  return {};
}

base::Error SetFileTimeStamps(const std::string& path, const TimeStampPair& times) {
  qlog::Debugf("File: %s, accTime: %s, modTime: %s\n", path, times[0], times[1]);
  struct timespec ts[2] = {times[0].Timespec(), times[1].Timespec()};
  // Flags 0 follows symbolic links, and a relative path is resolved against the current directory.
  if (utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return base::Error::FromErrno(errno, "utimensat", path);
  return {};
}

base::Error SetFileTimeStamps(int fd, const std::string& path, const TimeStampPair& times) {
  qlog::Debugf("File: %s, accTime: %s, modTime: %s\n", path, times[0], times[1]);
  struct timespec ts[2] = {times[0].Timespec(), times[1].Timespec()};
  // The times are set through the open descriptor, so the path is used only for the error.
  if (futimens(fd, ts) != 0) return base::Error::FromErrno(errno, "futimens", path);
  return {};
}

}  // namespace shared

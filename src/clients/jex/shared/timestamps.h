// shared/timestamps.h: a file's access and modification times, to the nanosecond.
//
// Used whenever a file is replaced by another (a primary by its stub, a stub by the recalled
// file) so that both carry the same times. No shared state; any thread.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace shared {

// A point in time with nanosecond resolution, shown in the local time zone.
struct FileTime {
  std::int64_t Sec = 0;
  std::int64_t Nsec = 0;
  struct timespec Timespec() const { return {static_cast<time_t>(Sec), static_cast<long>(Nsec)}; }
  bool operator==(const FileTime&) const = default;
};

// Go's default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone,
// the fraction without trailing zeros and left out when zero.
void GoFormat(std::string& out, const FileTime& t, bool plus);

// Index 0 the access time, index 1 the modification time.
using TimeStampPair = std::array<FileTime, 2>;

// Fills `out` from the file's status (following symbolic links). A status failure is
// returned and `out` is left as it was.
base::Error GetFileTimeStamps(const std::string& path, TimeStampPair& out);

// Logs "File: %s, accTime: %s, modTime: %s\n" at debug level, then sets the access and
// modification times (following symbolic links); the system call's failure is returned.
base::Error SetFileTimeStamps(const std::string& path, const TimeStampPair& times);
// The same on the open file `fd`; `path` names it in the log line and the error.
base::Error SetFileTimeStamps(int fd, const std::string& path, const TimeStampPair& times);

}  // namespace shared

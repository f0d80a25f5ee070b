// volfmt/internal/report_file.h: the report's file, written whole and read as a gob stream.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gob/gob.h"

namespace volfmt::internal {

// Writes `data` as the file `path` (mode 0644 less the umask): under a temporary name beside
// it, synced, then renamed over it, so that `path` holds the old file or the whole new one.
base::Error WriteFileWhole(const std::string& path, std::string_view data);

// A gob source reading an open file.
class FileSource : public gob::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override;

 private:
  int fd_;
};

}  // namespace volfmt::internal

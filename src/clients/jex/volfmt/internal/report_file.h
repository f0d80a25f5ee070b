// volfmt/internal/report_file.h: the report's file, read as a gob stream.
#pragma once

#include "base/error.h"
#include "base/gob/gob.h"

namespace volfmt::internal {

// A gob source reading an open file.
class FileSource : public gob::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override;

 private:
  int fd_;
};

}  // namespace volfmt::internal

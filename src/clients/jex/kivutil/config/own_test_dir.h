// Tests only: a folder of this test process's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kivutil_test {

// A folder named after `prefix` and this process under the test temp folder, made on first
// use and removed at exit: another run of the same tests may be writing beside it at the same
// time. The prefix of the first call names it.
inline const std::string& OwnDir(const std::string& prefix) {
  static const struct Folder {
    std::string path;
    explicit Folder(const std::string& p) : path(testing::TempDir() + "/" + p + "_" + std::to_string(::getpid())) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder(prefix);
  return folder.path;
}

}  // namespace kivutil_test

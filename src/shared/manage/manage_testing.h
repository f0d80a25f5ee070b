// manage/manage_testing.h: helpers for the tests of the management requests and lookups
// (header only, tests only).
//
// TempRoot makes a private folder the path root ($KIV_ROOT) for the life of a test, so the
// fixed platform paths land in it. LogCapture sends the log lines to a file of its own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "shared/qlog/qlog.h"

namespace manage::testing {

class TempRoot {
 public:
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivroot.XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("KIV_ROOT", root_.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("KIV_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& root() const { return root_; }
  // The place of the platform path `abs` under the root.
  std::string Path(std::string_view abs) const { return root_ + std::string(abs); }

  // Writes `content` to the platform path `abs`, creating its folders.
  void Write(std::string_view abs, std::string_view content, mode_t mode = 0644) const {
    std::filesystem::path p = Path(abs);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
  }
  std::string Read(std::string_view abs) const {
    std::ifstream in(Path(abs), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(std::string_view abs) const { return std::filesystem::exists(Path(abs)); }

 private:
  std::string root_;
};

class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivlog.XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    fd_ = fd;
    qlog::QlogInit({fd_, "debug", ""});
  }
  ~LogCapture() {
    qlog::QlogInit({-1, "error", ""});
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Whether some line carries exactly this message (at `level` when given).
  bool Has(std::string_view message, std::string_view level = {}) const {
    std::string quoted = "msg=" + base::Quote(message) + " ";
    std::string bare = "msg=" + std::string(message) + " ";
    for (auto& l : Lines()) {
      std::string line = l + " ";
      if (!level.empty() && line.find("level=" + std::string(level) + " ") == std::string::npos) continue;
      if (line.find(quoted) != std::string::npos || line.find(bare) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace manage::testing

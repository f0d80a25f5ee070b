// tests/manage/platform.h: the platform stand-ins for the management tests: a wuqfs mount whose
// temporary folder is the path root ($KIV_ROOT), with "/_admin" and "/admin" of the root leading
// to the management files of the mount.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wuqfs_mount.h"

namespace manage_test {

class Platform {
 public:
  static base::Result<std::unique_ptr<Platform>> Start(std::vector<std::string> volumes) {
    auto mount = wuqfs::testing::WuqfsMount::Start({.volumes = std::move(volumes)});
    if (!mount) return base::Fail(mount.error());
    std::unique_ptr<Platform> p(new Platform(std::move(*mount)));
    std::error_code ec;
    for (const char* top : {"/_admin", "/admin"}) {
      std::filesystem::create_directory_symlink(p->mount_->MountPoint() + top, p->root() + top, ec);
      if (ec) return base::Fail("symlink " + std::string(top) + ": " + ec.message());
    }
    ::setenv("KIV_ROOT", p->root().c_str(), 1);
    return p;
  }
  ~Platform() { ::unsetenv("KIV_ROOT"); }

  const std::string& root() const { return mount_->Root(); }
  wuqfs::testing::WuqfsMount& mount() { return *mount_; }

  // Control commands of the management model (testbed/wuqfs/manage_model.h).
  base::Error Control(std::string_view commands) {
    std::string path = mount_->MountPoint() + "/.wuqfs-manage.ctl";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno(errno, "open", path);
    ssize_t n = ::write(fd, commands.data(), commands.size());
    int e = errno;
    ::close(fd);
    if (n < 0) return base::Error::FromErrno(e, "control", std::string(commands));
    return {};
  }

  // Writes a file at the platform path `abs` under the root.
  void Write(std::string_view abs, std::string_view content) {
    std::filesystem::path path = root() + std::string(abs);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  explicit Platform(std::unique_ptr<wuqfs::testing::WuqfsMount> mount) : mount_(std::move(mount)) {}
  std::unique_ptr<wuqfs::testing::WuqfsMount> mount_;
};

}  // namespace manage_test

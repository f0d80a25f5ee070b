// tests/migration/manage_control.h: control commands of the management model of a wuqfs mount
// (pools, epochs, failures; see testbed/wuqfs/manage_model.h), written to its control file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "wuqfs_mount.h"

namespace migtest {

inline void ManageControl(wuqfs::testing::WuqfsMount& fs, std::string_view commands) {
  const std::string path = fs.MountPoint() + "/.wuqfs-manage.ctl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  const ssize_t n = ::write(fd, commands.data(), commands.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(commands.size())) throw std::runtime_error("management control: " + std::string(commands));
}

}  // namespace migtest

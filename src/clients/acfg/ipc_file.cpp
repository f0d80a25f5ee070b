// The local copy of the configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/system_path.h"
#include "clients/acfg/acfg.h"

namespace acfg {
namespace {

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

base::Error Writeconfigfile(const discovery::AgtKivInfo& cfg) {
  const std::string path = base::SystemPath(kAgentConfigIpcFile);
  const std::string data = discovery::EncodeAgtKivInfo(cfg);
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600 from its creation
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  base::Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = base::Error::FromErrno(errno, "sync", tmp);
  if (::close(fd) != 0 && !err) err = base::Error::FromErrno(errno, "close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = base::Error::FromErrno(errno, "rename", path);
  if (err) ::unlink(tmp.c_str());
  return err;
}

base::Result<discovery::AgtKivInfo> Readconfigfile() {
  const std::string path = base::SystemPath(kAgentConfigIpcFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::FromErrno(EIO, "read", path));
  discovery::AgtKivInfo cfg;
  if (base::Error err = discovery::DecodeAgtKivInfo(text.str(), cfg)) return base::Fail(err);
  return cfg;
}

base::Error CheckAndUpdateIPCConf(const discovery::AgtKivInfo& cfg) {
  auto stored = Readconfigfile();
  if (stored && *stored == cfg) return {};
  return Writeconfigfile(cfg);
}

}  // namespace acfg

// The local copy of the configuration.
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/system_path.h"
#include "base/whole_file.h"
#include "clients/acfg/acfg.h"

namespace acfg {

// Writes the encoded record as a whole file, with mode 0600 under WholeFileMode::kLessUmask.
base::Error Writeconfigfile(const discovery::AgtKivInfo& cfg) {
  const std::string path = base::SystemPath(kAgentConfigIpcFile);
  const std::string data = discovery::EncodeAgtKivInfo(cfg);
  return base::WriteWholeFile(path, data, 0600, base::WholeFileMode::kLessUmask);
}

base::Result<discovery::AgtKivInfo> Readconfigfile() {
  const std::string path = base::SystemPath(kAgentConfigIpcFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno, "open", path));
  std::ostringstream text;
  text << in.rdbuf();
  // Only a stream failure counts as a read error and is reported as EIO. A short or empty file
  // goes on to decoding.
  if (in.bad()) return base::Fail(base::Error::FromErrno(EIO, "read", path));
  discovery::AgtKivInfo cfg;
  if (base::Error err = discovery::DecodeAgtKivInfo(text.str(), cfg)) return base::Fail(err);
  return cfg;
}

base::Error CheckAndUpdateIPCConf(const discovery::AgtKivInfo& cfg) {
  auto stored = Readconfigfile();
  // Rewrites the file when the stored copy is missing, unreadable, undecodable or different. An
  // equal copy is left untouched.
  if (stored && *stored == cfg) return {};
  return Writeconfigfile(cfg);
}

}  // namespace acfg

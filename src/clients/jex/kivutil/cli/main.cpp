// kivutil: verifies and repairs what the agent left on the volumes against the server's
// metadata database, and encrypts the database password of its configuration file.
#include <cstdio>
#include <string>
#include <vector>

#include "base/rpc/debug_listener.h"
#include "clients/jex/kivutil/cli/entry.h"
#include "clients/jex/kivutil/config/encrypt_config.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/kivutil/primary/primary.h"
#include "clients/jex/kivutil/secondary/engine.h"

int main(int argc, char** argv) {
  // The diagnostics pages, on this machine only; the action does not depend on them.
  static rpc::DebugListener debug("127.0.0.1:6611", [](const std::string& line) { util::Logln(line); });
  rpc::StartDebugListener(debug, [](const base::Error& err) { util::Logln(err); });

  kivutil::Processors processors;
  processors.EncryptConfigurationFile = processors::EncryptConfigurationFile;
  processors.GenerateKivSecondary = processors::GenerateKivSecondary;
  processors.VerifyKivSecondary = processors::VerifyKivSecondary;
  processors.GenerateKivSecondaryDirectory = processors::GenerateKivSecondaryDirectory;
  processors.VerifyKivSecondaryDirectory = processors::VerifyKivSecondaryDirectory;
  processors.RestoreFiles = processors::RestoreFiles;
  processors.VerifyPrimaryVol = processors::VerifyPrimaryVol;
  processors.FileWalkAttrib = processors::FileWalkAttrib;
  const int status = kivutil::Main(std::vector<std::string>(argv + 1, argv + argc), processors, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);  // the listener's thread is never stopped
}

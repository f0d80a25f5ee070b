// cli/entry.h: the kivutil command line.
//
// One run performs one action, chosen by the first argument, with that action's flag set.
// Main checks the arguments in the documented order, opens the tool's log, runs the action's
// processor and prints its summary, saves the verify report and returns the exit status:
// 0, 1, or 2 when the flag parser rejects the arguments.
//
//   kivutil::Processors p;          // actions whose processor is unset are not in this build
//   p.EncryptConfigurationFile = processors::EncryptConfigurationFile;
//   return kivutil::Main(args, p, stdout, stderr);
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/kivutil/config/config.h"

namespace kivutil {

// The processors of the actions; each returns the action status, 0 or 1.
struct Processors {
  std::function<int(const std::string& path)> EncryptConfigurationFile;
  std::function<int(const model::Config&, bool kivcheck)> GenerateKivSecondary;   // --recover-volume
  std::function<int(const model::Config&, bool kivcheck)> VerifyKivSecondary;     // --verify-volume
  std::function<int(const model::Config&, const std::string& dir, bool kivcheck)>
      GenerateKivSecondaryDirectory;                                               // --recover-directory
  std::function<int(const model::Config&, const std::string& dir, bool kivcheck)>
      VerifyKivSecondaryDirectory;                                                 // --verify-directory
  std::function<int(const model::Config&, const std::string& report, bool kivcheck)> RestoreFiles;
  std::function<int(const model::Config&)> VerifyPrimaryVol;                       // --recover-primary
  std::function<int(const model::Config&, const std::string& dir)> FileWalkAttrib;  // --verify-cbvsig
};

// Runs the command line `args` (without the program name), writing to `out` and `err`.
int Main(const std::vector<std::string>& args, const Processors& processors, std::FILE* out, std::FILE* err);

}  // namespace kivutil

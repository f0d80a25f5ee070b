// cli/entry.h: the kivutil command line.
//
// One run performs one action, chosen by the first argument, with that action's flag set.
// Main checks the arguments in the documented order, opens the tool's log, runs the action's
// processor, prints and logs the summary it returns, saves the summary's report and returns
// the exit status: 0, 1, or 2 when the flag parser rejects the arguments. Everything the run
// prints, the processor's lines and the log's entries before the log file is open included,
// goes to the two streams Main is handed.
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
#include "clients/jex/kivutil/walk/console.h"
#include "clients/jex/kivutil/walk/run.h"

namespace kivutil {

// The processors of the actions. Each returns its summary (an action fails with its error)
// and prints only through the console it is handed.
struct Processors {
  using Summary = processors::Summary;
  using Console = processors::Console;
  std::function<base::Error(const std::string& path)> EncryptConfigurationFile;
  std::function<Summary(const Console&, const model::Config&, bool kivcheck)> GenerateKivSecondary;  // --recover-volume
  std::function<Summary(const Console&, const model::Config&, bool kivcheck)> VerifyKivSecondary;    // --verify-volume
  std::function<Summary(const Console&, const model::Config&, const std::string& dir, bool kivcheck)>
      GenerateKivSecondaryDirectory;  // --recover-directory
  std::function<Summary(const Console&, const model::Config&, const std::string& dir, bool kivcheck)>
      VerifyKivSecondaryDirectory;  // --verify-directory
  std::function<Summary(const Console&, const model::Config&, const std::string& report, bool kivcheck)>
      RestoreFiles;                                                              // --recover-files
  std::function<Summary(const Console&, const model::Config&)> VerifyPrimaryVol;  // --recover-primary
  std::function<Summary(const Console&, const model::Config&, const std::string& dir)>
      FileWalkAttrib;  // --verify-cbvsig
};

// Runs the command line `args` (without the program name), writing to `out` and `err`.
int Main(const std::vector<std::string>& args, const Processors& processors, std::FILE* out, std::FILE* err);

}  // namespace kivutil

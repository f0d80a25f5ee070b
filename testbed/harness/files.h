// testbed/harness/files.h: a test's temporary folder, small files, and test certificates.
//
//   auto dir = testbed::TempDir::Make("/tmp/slapdtest-");    // removed with the object
//   if (auto err = testbed::MakeCerts(SLAPD_MAKE_CERTS, dir->Path() + "/certs", {"kivagent.test"})) ...
//
// Certificates are made by a test bed's make-certs.sh, which names the files its peer needs
// and makes them with the functions of certlib.sh beside this file (fresh keys, two days).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace testbed {

// A new folder "<prefix>XXXXXX" of mode 0700, removed with all it holds when the TempDir goes.
class TempDir {
 public:
  static base::Result<TempDir> Make(const std::string& prefix);
  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }

 private:
  void Remove();
  std::string path_;
};

// Writes text to path (its folders made first) with the given mode.
base::Error WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs "bash script dir args..." (a make-certs.sh); an error with its output when it fails.
base::Error MakeCerts(const std::string& script, const std::string& dir, const std::vector<std::string>& args = {});

}  // namespace testbed

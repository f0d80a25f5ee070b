/*
 * Gives tests a temporary folder owned by a TempDir, which deletes it with its contents; a move
 * empties the source's path, so only one object ever removes a folder. WriteFile, ReadFile and
 * MakeCerts are independent helpers, and MakeCerts goes through Run to start bash.
 */
#include "testbed/harness/files.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "testbed/harness/process.h"

namespace testbed {

namespace fs = std::filesystem;

base::Result<TempDir> TempDir::Make(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so the path must be a writable buffer that keeps the
  // chosen name.
  std::string path = prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return base::Fail(base::Error::FromErrno(errno, "mkdtemp", path));
  TempDir dir;
  dir.path_ = std::move(path);
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without the self-check, a self-move would delete the folder and then take back its own emptied
  // path.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { Remove(); }

void TempDir::Remove() {
  std::error_code ec;
  // The error_code overload keeps removal from throwing, so the destructor and the move assignment
  // cannot fail; a folder that cannot be removed is left behind silently.
  if (!path_.empty()) fs::remove_all(path_, ec);
  path_.clear();
}

base::Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::error_code ec;
  // A failure to make the folders is not reported here; the open then fails and is caught by the
  // stream check below.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return base::Error::New("cannot write " + path);
  // The mode is set after writing, so it applies to a file that already existed as well as to a
  // new one.
  fs::permissions(path, static_cast<fs::perms>(mode), ec);
  if (ec) return base::Error::New("cannot set the mode of " + path + ": " + ec.message());
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Error MakeCerts(const std::string& script, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash", script, dir};
  argv.insert(argv.end(), args.begin(), args.end());
  // Standard error is joined to the output, so a failing script's message lands in the returned
  // error text.
  auto ran = Run({.argv = std::move(argv), .err_to_out = true});
  if (!ran) return ran.error();
  if (ran->status != 0) {
    return base::Error::New(script + " exited with " + std::to_string(ran->status) + ": " + ran->output);
  }
  return {};
}

}  // namespace testbed

/*
 * Opens folders one name at a time with openat relative to the folder before, never through a
 * symbolic link, and turns a failed open into an error naming that folder and the whole path. Open
 * starts from the root by path and walks relativePath; Child takes one more step from an open
 * Folder; PathOf builds the paths the errors and log show. BeforeStep calls the process-wide hook
 * stored by SetStepHook, when one is set.
 */
#include "clients/jex/kivutil/walk/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/gofmt.h"

namespace processors {
namespace {

// O_NOFOLLOW makes a link fail to open and O_DIRECTORY makes a non-folder fail, with ELOOP or
// ENOTDIR, which NotOpened reports as kInvalidInput.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why the entry `name` of the folder `parent` (at `at`) could not be opened as a folder.
base::Error NotOpened(int parent, const std::string& name, const std::string& at, const std::string& whole, int err) {
  if (err == ENOENT) return base::Error::WithCode(base::ErrorCode::kNotFound, base::Sprintf("%s not found", at));
  struct stat st{};
  if (err == ELOOP || err == ENOTDIR) {
    // The wording comes from examining the entry without following it, not from which of the two
    // errors was returned.
    const bool link = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return base::Error::WithCode(base::ErrorCode::kInvalidInput,
                                 base::Sprintf("Directory %s is left out: %s is %s", whole, at,
                                               link ? "a symbolic link" : "not a directory"));
  }
  return base::Error::FromErrno(err, "open", at);
}

// The hook lives in a function-local static with no lock, so it must not be changed while steps
// call it.
std::function<void(std::string_view, const std::string&)>& Hook() {
  static std::function<void(std::string_view, const std::string&)> hook;
  return hook;
}

}  // namespace

base::Result<Folder> Folder::Open(const std::string& root, const std::string& relativePath) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(errno, "open", root));
  Folder at(std::move(fd), root);
  // Used only in error messages: root /vol with relativePath a/b gives /vol/a/b.
  const std::string whole = relativePath.empty() ? root : root + "/" + relativePath;
  for (std::size_t start = 0; start < relativePath.size();) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    const std::string name = relativePath.substr(start, end - start);
    start = end + 1;
    // Empty names from doubled, leading or trailing slashes are skipped: "a//b/" opens a, then b.
    if (name.empty()) continue;
    base::UniqueFd next(::openat(at.fd(), name.c_str(), kFolderFlags));
    if (!next.valid()) return base::Fail(NotOpened(at.fd(), name, at.PathOf(name), whole, errno));
    at = Folder(std::move(next), at.PathOf(name));
  }
  return at;
}

base::Result<Folder> Folder::Child(const std::string& name) const {
  base::UniqueFd next(::openat(fd(), name.c_str(), kFolderFlags));
  if (!next.valid()) return base::Fail(NotOpened(fd(), name, PathOf(name), PathOf(name), errno));
  return Folder(std::move(next), PathOf(name));
}

std::string Folder::PathOf(std::string_view name) const {
  std::string out = path_;
  if (!out.ends_with('/')) out += '/';
  return out.append(name);
}

void SetStepHook(std::function<void(std::string_view step, const std::string& path)> hook) { Hook() = std::move(hook); }

void BeforeStep(std::string_view step, const std::string& path) {
  if (Hook()) Hook()(step, path);
}

}  // namespace processors

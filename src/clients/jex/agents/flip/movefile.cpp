#include "clients/jex/agents/flip/movefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "clients/jex/agents/platform/attrib.h"
#include "clients/jex/agents/platform/cbvsig.h"
#include "clients/jex/shared/xattrcopy.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

base::Error CopyBytes(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read");
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write");
      }
      done += w;
    }
  }
}

// Creates the missing directories above destination, from the top down, each with the mode
// and velmark.metadata2 of the directory at the same depth above source.
base::Error CreateParents(const std::string& source, const std::string& destination) {
  std::vector<std::pair<fs::path, fs::path>> missing;  // (destination dir, source dir), deepest first
  fs::path d = fs::path(destination).parent_path();
  fs::path s = fs::path(source).parent_path();
  while (!d.empty() && d != d.root_path()) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Error::FromErrno(errno, "stat", d.string());
    missing.emplace_back(d, s);
    d = d.parent_path();
    s = s.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto& [dir, from] = *it;
    struct stat st {};
    const mode_t mode = ::stat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? (st.st_mode & 07777) : 0777;
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::Error::FromErrno(errno, "mkdir", dir.string());
    if (auto err = shared::CopyXattr(from.string(), dir.string(), Metadata2Xattr))
      qlog::Errorf("Could not copy %s from %s to %s: %v", Metadata2Xattr, from.string(), dir.string(), err);
  }
  return {};
}

}  // namespace

base::Error MoveFile(const std::string& source, const std::string& destination) {
  const std::int32_t attributes = GetExtendedAttributeValue(source.c_str());

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    auto err = base::Error::FromErrno(errno, "open", source);
    qlog::Errorf("Error while opening file in shadow %s err: %s", source, err);
    return err;
  }
  struct stat from {};
  if (::fstat(in.get(), &from) != 0) {
    auto err = base::Error::FromErrno(errno, "stat", source);
    qlog::Errorf("Error while opening file in shadow %s err: %s", source, err);
    return err;
  }
  struct stat to {};
  if (::stat(destination.c_str(), &to) == 0) {
    const bool same = to.st_dev == from.st_dev && to.st_ino == from.st_ino;
    auto err = base::Error(std::make_shared<MoveCollision>(
        same ? "refusing to move " + source + " onto itself (" + destination + ")"
             : "open " + destination + ": file exists"));
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  if (auto err = CreateParents(source, destination)) {
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }

  Fd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    const int e = errno;
    auto err = e == EEXIST ? base::Error(std::make_shared<MoveCollision>("open " + destination + ": file exists"))
                           : base::Error::FromErrno(e, "open", destination);
    qlog::Errorf("Error while creating new file in primary %s err: %s", destination, err);
    return err;
  }
  // From here the destination is ours alone; a failure removes it again.
  auto undo = [&](const base::Error& err) {
    out.Close();
    if (::unlink(destination.c_str()) != 0)
      qlog::Errorf("Could not remove the partial copy %s: %v", destination, base::Error::FromErrno(errno, "unlink"));
    return err;
  };

  auto copied = CopyBytes(in.get(), out.get());
  in.Close();
  if (copied) {
    qlog::Errorf("Error while cooying into new file in primary %s err: %s", destination, copied);
    return undo(copied);
  }
  if (auto err = shared::CopyAllAttributes(source, destination)) {
    qlog::Errorf("Error while copying all atributes from %s to %s ", source, destination);
    return undo(err);
  }
  if (out.Close() != 0) {
    auto err = base::Error::FromErrno(errno, "close", destination);
    qlog::Errorf("Error while cooying into new file in primary %s err: %s", destination, err);
    return undo(err);
  }

  if (::unlink(source.c_str()) != 0) {
    auto err = base::Error::FromErrno(errno, "remove", source);
    qlog::Errorf("Error while deleting shadow file %s err: %s", source, err);
    if (RemoveReadOnlyProperty(source.c_str(), attributes)) {
      qlog::Errorf("Unable to remove ro for file %s", source);
      return undo(base::Error::New("Unable to remove ro bit "));
    }
    if (::unlink(source.c_str()) != 0) {
      auto again = base::Error::FromErrno(errno, "remove", source);
      qlog::Errorf("Error deleting shadow file %s even after deleting ro  err:%s", source, again);
      (void)setStatXattr(source.c_str(), attributes);  // the source stays as it was
      return undo(again);
    }
  }

  if (setStatXattr(destination.c_str(), attributes))
    qlog::Errorf("Could not restore file attributes for file %s to  file %s", source, destination);
  return {};
}

base::Error movefilesetatime(const std::string& source, const std::string& destination,
                             const shared::TimeStampPair& times) {
  if (auto err = MoveFile(source, destination)) {
    qlog::Errorf("Error while moving file from %s to %s with err %v ", source, destination, err);
    return err;
  }
  qlog::Infof("Moved file %s to %s ", source, destination);
  if (auto err = shared::SetFileTimeStamps(destination, times)) {
    qlog::Errorf("Error while setting access time for file %s with error %v ", destination, err);
    return err;
  }
  return {};
}

}  // namespace agents

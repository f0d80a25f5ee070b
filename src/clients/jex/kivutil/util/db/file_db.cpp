/*
 * Keeps the process-wide map from folder id to path behind a mutex, and moves it to and from disk
 * as a gob stream. Save encodes the map, writes it to a pid-suffixed temporary file beside the
 * target, syncs it and renames it over the target. Load decodes a file into the existing map
 * through a descriptor-backed gob Source.
 */
#include "clients/jex/kivutil/util/db/file_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/gob/gob.h"

namespace db {

FileDb& FileDB() {
  // Allocated once and never deleted, so no destructor runs for the store at exit.
  static FileDb* store = new FileDb;
  return *store;
}

void FileDb::Add(const std::string& folderId, const std::string& path) {
  std::lock_guard lock(mux);
  // emplace leaves an existing id untouched, so a second Add for the same folder keeps the first
  // path.
  directoryMap.emplace(folderId, path);
}

bool FileDb::Contains(const std::string& folderId) const {
  std::lock_guard lock(mux);
  return directoryMap.contains(folderId);
}

bool FileDb::HasValues() const {
  std::lock_guard lock(mux);
  return !directoryMap.empty();
}

void FileDb::Reset() {
  std::lock_guard lock(mux);
  directoryMap = {};
}

std::map<std::string, std::string> FileDb::Entries() const {
  std::lock_guard lock(mux);
  return directoryMap;
}

base::Error FileDb::Save(const std::string& path) const {
  gob::Encoder enc;
  std::string out;
  // The map is read here without taking mux.
  if (base::Error err = enc.Encode(out, directoryMap); err) return err;
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno, "open", tmp);
  std::string_view rest = out;
  // write may accept fewer bytes than asked: the loop advances past what was written and retries
  // after EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::Error::FromErrno(errno, "write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    base::Error err = base::Error::FromErrno(errno, "write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // rename replaces the target in one step, so a reader sees either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error err = base::Error::FromErrno(errno, "rename", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

namespace {
class FileSource : public gob::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, p, n);
      // A return of 0 is end of file and is passed to the decoder as such.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
    }
  }

 private:
  int fd_;
};
}  // namespace

base::Error FileDb::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  FileSource src(fd);
  gob::Decoder dec(&src);
  base::Error err = dec.Decode(directoryMap);
  ::close(fd);
  // An end-of-file result from the decoder is turned into an ordinary error rather than passed on
  // as EOF.
  if (gob::IsEOF(err)) return base::Error::New("gob: unexpected EOF");
  return err;
}

}  // namespace db

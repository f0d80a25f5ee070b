/*
 * Keeps a locked map from folder id to directory path, stores it as one gob-encoded map, and
 * builds a report file name from a volume and a local time. SaveReport first claims an unused name
 * in the folder with an exclusive create, then has ReportStore::Save replace that empty file
 * whole. Load decodes a report into a store and adds to what the store already holds.
 */
#include "clients/jex/volfmt/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/gob/gob.h"
#include "base/gofmt.h"
#include "base/whole_file.h"
#include "clients/jex/volfmt/internal/report_file.h"

namespace volfmt {
namespace {

// Indexed by tm_mon, which runs 0 through 11.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

}  // namespace

ReportStore::ReportStore(ReportStore&& other) noexcept {
  // Only other's mutex is taken, since the new store is not yet visible to another thread. The
  // swap hands other the empty map this store started with.
  std::lock_guard lock(other.mux);
  directoryMap.swap(other.directoryMap);
}

ReportStore& ReportStore::operator=(ReportStore&& other) noexcept {
  // Without this check, scoped_lock would lock the same mutex twice.
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without deadlock, even when two threads move between the same
  // stores in opposite directions.
  std::scoped_lock lock(mux, other.mux);
  directoryMap = std::move(other.directoryMap);
  // A moved-from map is only left valid, not surely empty, so it is cleared to leave other empty.
  other.directoryMap.clear();
  return *this;
}

void ReportStore::Add(const std::string& folderId, const std::string& path) {
  std::lock_guard lock(mux);
  // emplace does nothing when folderId is already a key, so the first path stays.
  directoryMap.emplace(folderId, path);
}

bool ReportStore::Contains(const std::string& folderId) const {
  std::lock_guard lock(mux);
  return directoryMap.contains(folderId);
}

bool ReportStore::HasValues() const {
  std::lock_guard lock(mux);
  return !directoryMap.empty();
}

void ReportStore::Reset() {
  std::lock_guard lock(mux);
  directoryMap = {};
}

std::map<std::string, std::string> ReportStore::Entries() const {
  std::lock_guard lock(mux);
  return directoryMap;
}

base::Error ReportStore::Save(const std::string& path) const {
  gob::Encoder enc;
  std::string out;
  // The map is read here without mux, so the header's rule against other threads changing the
  // store applies.
  if (base::Error err = enc.Encode(out, directoryMap); err) return err;
  return base::WriteWholeFile(path, out, 0644, base::WholeFileMode::kLessUmask);
}

base::Error ReportStore::Load(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open", path);
  internal::FileSource src(fd);
  gob::Decoder dec(&src);
  // Decoding into the existing map merges the two: ids in the file overwrite the same ids, and
  // other entries stay.
  base::Error err = dec.Decode(directoryMap);
  ::close(fd);
  // Running out of input, as with an empty or cut-short file, is reported as an unexpected EOF
  // rather than as a plain end.
  if (gob::IsEOF(err)) return base::Error::WithCode(base::ErrorCode::kUnexpectedEOF, "gob: unexpected EOF");
  return err;
}

std::string ReportName(const std::string& volume, const std::tm& t) {
  // An out-of-range month falls back to 0, so kMonths is never read outside its twelve names.
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  // Fields are printed without padding, so 7:03:09 gives "-739".
  return base::Sprintf("verify-%s-report-%v%v%v-%v%v%v.log", volume, t.tm_year + 1900, kMonths[month], t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec);
}

base::Result<std::string> SaveReport(const ReportStore& store, const std::string& dir, const std::string& volume,
                                     const std::tm& local) {
  // A folder that already exists is fine; any other mkdir failure ends the save.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir", dir));
  std::string base_name = ReportName(volume, local);
  // ReportName always ends in ".log", so dropping four characters leaves the stem that the
  // numbered names build on.
  base_name.resize(base_name.size() - 4);  // without ".log"
  std::string folder = dir;
  if (!folder.ends_with('/')) folder += '/';
  // The name is claimed with an exclusive create, then the store replaces the empty file.
  for (int n = 1; n < 10000; ++n) {
    // n == 1 gives the plain name; n == 2 gives "<stem>-2.log", and so on.
    const std::string path = folder + base_name + (n == 1 ? "" : "-" + std::to_string(n)) + ".log";
    // O_EXCL makes the claim atomic: a name already held by another saver or an earlier report
    // gives EEXIST, and the next n is tried.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::Error::FromErrno(errno, "open", path));
    }
    ::close(fd);
    // A failed save would leave the claimed empty file under a report name, so that file is
    // unlinked.
    if (base::Error err = store.Save(path)) {
      ::unlink(path.c_str());
      return base::Fail(err);
    }
    return path;
  }
  // Reached only when all 9999 names are taken.
  return base::Fail("no free report name in " + dir);
}

}  // namespace volfmt

#include "clients/jex/kivutil/stub/stub.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/stub_temp.h"
#include "clients/jex/volfmt/xattr_io.h"

namespace processors {
namespace {

constexpr const char* kCbvsig = ".cbvsig";
constexpr std::size_t kUuidSize = 16;

// The row's value of an attribute; absent counts as empty.
std::string RowValue(const model::MetadataInfo& row, const std::string& name) {
  auto it = row.Metadata.find(name);
  return it == row.Metadata.end() ? std::string() : it->second;
}

// A name in the stub's folder that no stub has: the new stub is built there, and the stub it
// replaces passes through it. The agent leaves files of this name alone.
std::string TemporaryName() {
  static std::atomic<std::uint64_t> next{0};
  return base::Sprintf("%s%d-%d", volfmt::kUtilityTemporaryPrefix, ::getpid(), next.fetch_add(1));
}

// True unless the primary is known to be absent: a primary that cannot be examined counts as
// present. A present primary is logged.
bool PrimaryPresent(const std::string& primaryPath) {
  struct stat st{};
  if (::lstat(primaryPath.c_str(), &st) != 0 && errno == ENOENT) return false;
  util::Logf("Primary file %s exists, no stub is made or changed for it", primaryPath);
  return true;
}

base::Error WriteAttribute(int fd, const std::string& name, const std::string& value) {
  if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return volfmt::ErrnoError(errno);
  return {};
}

// Reads every attribute of the open file into `values` by name; velmark.metadata2 is always
// asked for. Returns the failure that stopped it, `values` then holding what was read before.
base::Error ReadAttributes(int fd, std::map<std::string, std::string>& values) {
  auto list = volfmt::XattrList(fd);
  if (!list) return list.error();
  std::vector<std::string>& names = list->names;
  names.push_back(volfmt::Metadata2Xattr);
  for (const std::string& name : names) {
    if (values.contains(name)) continue;
    auto value = volfmt::ReadXattr(fd, name.c_str());
    if (!value) return value.error();
    values[name] = std::move(*value);
  }
  return {};
}

// The file under our temporary name `temp`, open as `fd`, removed while that name still holds
// it.
void DropOwn(const Folder& folder, const std::string& temp, int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && StillExamined(folder, temp, IdentityOf(st))) ::unlinkat(folder.fd(), temp.c_str(), 0);
}

// The flags of renameat2 are not supported where the call fails with one of these.
bool NoRenameFlags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Moves the finished stub `temp` (open as `fd`) to `name` as createStub says. Nothing is left
// under the temporary name, except the replaced stub when it cannot be removed (the next repair
// removes it), or a file found in the stub's place that could not be put back (the error
// names it).
base::Error PlaceStub(const Folder& folder, const std::string& temp, int fd, const std::string& name,
                      const StubPlace* replaces) {
  const int dir = folder.fd();
  const std::string path = folder.PathOf(name);
  auto drop = [&](base::Error err) {
    DropOwn(folder, temp, fd);
    return err;
  };
  BeforeStep("place", path);
  if (!replaces) {
    if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return drop(LeftAsItIs(path, "appeared meanwhile"));
    if (!NoRenameFlags(errno)) return drop(base::Error::FromErrno(errno, "rename", path));
    if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0)  // a link never replaces a file
      return drop(errno == EEXIST ? LeftAsItIs(path, "appeared meanwhile") : base::Error::FromErrno(errno, "link", path));
    return drop({});
  }
  if (!StillExamined(folder, name, replaces->identity)) return drop(LeftAsItIs(path, "changed since it was examined"));
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (!NoRenameFlags(errno)) return drop(base::Error::FromErrno(errno, "rename", path));
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return drop(base::Error::FromErrno(errno, "rename", path));
    return {};
  }
  // The file now under the temporary name was in the stub's place. The exchange itself moved
  // its change time, so the rest of its identity tells whether it is the stub examined.
  struct stat st{};
  FileIdentity now{};
  if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) now = IdentityOf(st);
  now.ctime = replaces->identity.ctime;
  if (now == replaces->identity) {
    if (base::Error err = RemoveExamined(folder, temp, IdentityOf(st))) util::Logln(err);  // removed by the next repair
    return {};
  }
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0)
    return base::Error::FromErrno(
        errno, "rename", base::Sprintf("%s (the file found in the stub's place is now %s)", path, folder.PathOf(temp)));
  return drop(LeftAsItIs(path, "changed since it was examined"));
}

}  // namespace

bool ValidEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

base::Result<bool> exists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::Error::FromErrno(errno, "lstat", path));
}

base::Result<shared::EABlob> processCbvSig(const std::string& bytes) {
  if (bytes.size() < volfmt::CbvSigHeaderSize)
    return base::Fail(base::Sprintf("Invalid .cbvsig of %d bytes, a record has at least %d", bytes.size(),
                                    volfmt::CbvSigHeaderSize));
  const std::size_t chunk_list = bytes.size() - volfmt::CbvSigHeaderSize;
  if (chunk_list % kUuidSize != 0)
    return base::Fail(base::Sprintf("Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d",
                                    chunk_list, kUuidSize));
  auto sig = volfmt::DecodeCbvSig(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!sig) return base::Fail(base::Sprintf("Error in binary read of chunk id from EA, err: %s", sig.error()));
  if (sig->Blob.FileSize == 0) return base::Fail("File size should not be zero");
  if (sig->Blob.ChunkSize == 0) return base::Fail("Chunk size should not be zero");
  return sig->Blob;
}

base::Error createStub(const Folder& folder, const std::string& name, const model::MetadataInfo& row,
                       const StubPlace* replaces) {
  const std::string path = folder.PathOf(name);
  auto sig = row.Metadata.find(kCbvsig);
  if (sig == row.Metadata.end()) {
    util::Logln("Missing .cbvsig information for the file: ", path);
    return base::Error::New(base::Sprintf("Missing .cbvsig information for the file: %v", path));
  }
  auto blob = processCbvSig(sig->second);
  if (!blob) {
    util::Logln(blob.error());
    return blob.error();
  }
  const std::string temp = TemporaryName();
  const std::string temp_path = folder.PathOf(temp);
  const base::UniqueFd fd(::openat(folder.fd(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    base::Error err = base::Error::FromErrno(errno, "open", temp_path);
    util::Logln(err);
    return err;
  }
  // Until it is moved into place, a failure removes the half-built file and leaves the old
  // stub alone.
  auto fail = [&](base::Error err) {
    util::Logln(err);
    DropOwn(folder, temp, fd.get());
    return err;
  };
  BeforeStep("size", path);
  if (::ftruncate(fd.get(), static_cast<off_t>(blob->FileSize)) != 0)
    return fail(base::Error::FromErrno(errno, "truncate", path));
  BeforeStep("attributes", path);
  for (const auto& [attr, value] : row.Metadata)
    if (base::Error err = WriteAttribute(fd.get(), attr, value)) return fail(err);
  BeforeStep("migrated", path);
  if (base::Error err = volfmt::SetMigrateBit(fd.get(), temp_path, true)) return fail(err);
  if (replaces) {  // the new stub keeps the times of the one it replaces
    BeforeStep("times", path);
    const struct timespec times[2] = {replaces->atime, replaces->identity.mtime};
    if (::futimens(fd.get(), times) != 0) return fail(base::Error::FromErrno(errno, "utimes", temp_path));
  }
  BeforeStep("sync", path);
  if (::fsync(fd.get()) != 0) return fail(base::Error::FromErrno(errno, "fsync", temp_path));
  if (base::Error err = PlaceStub(folder, temp, fd.get(), name, replaces)) {
    util::Logln(err);
    return err;
  }
  util::Logln("Restored file. ", path);
  return {};
}

namespace {

// Whether the file `name` of `folder`, examined as `place`, is what createStub leaves under
// its temporary name: a stub, or a regular file of one link without a byte of data.
bool IsOwnLeftover(const Folder& folder, const std::string& name, const StubPlace& place) {
  struct stat st{};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1 || !(IdentityOf(st) == place.identity))
    return false;
  if (place.kind == StubPlace::kStub) return true;
  auto fd = OpenExamined(folder, name, place.identity);
  if (!fd) return false;
  return ::lseek(fd->get(), 0, SEEK_DATA) < 0 && errno == ENXIO;
}

}  // namespace

void removeLeftovers(const Folder& folder) {
  const int own = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (!d) {
    if (own >= 0) ::close(own);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = volfmt::UtilityTemporaryOwner(e->d_name);
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) leftovers.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : leftovers) {
    const std::string path = folder.PathOf(name);
    // Such a file is a new stub that never took its place (only the rename after its last step
    // gives it one), whichever step its maker was killed at, with or without the row's
    // attributes and the migrated bit; or the old stub on its way out. Either is a regular file
    // of one link that holds no bytes, only a size and attributes: removing it loses nothing.
    const auto place = examineStubPlace(folder, name);
    if (!place || place->kind == StubPlace::kAbsent) continue;  // gone meanwhile
    if (!IsOwnLeftover(folder, name, *place)) {
      util::Logln(LeftAsItIs(path, "has the temporary name of a repair but is not a stub that a repair built"));
      continue;
    }
    if (base::Error err = RemoveExamined(folder, name, place->identity)) util::Logln(err);
    else util::Logln("Removed what an earlier repair left", path);
  }
}

void verifyStubFile(ActionRun& run, const std::string& folderId, const Folder& folder, const std::string& name,
                    const std::string& primaryPath, const model::MetadataInfo& row, bool restoreLost) {
  const std::string path = folder.PathOf(name);
  util::Logln("Verifying stub file", path);
  const auto place = examineStubPlace(folder, name);
  // Reported is what a repair would mend: a stub beside its primary and a file that is not a
  // stub are left as they are.
  auto broken = [&](std::string_view message) {
    if (PrimaryPresent(primaryPath)) return;
    util::Logln(message, path);
    run.Found();
    run.report.Add(folderId, folder.path() + "/");
  };
  if (!place || place->kind == StubPlace::kAbsent) {
    if (restoreLost) broken("File not found. ");
    return;
  }
  if (place->kind == StubPlace::kNotAStub) {
    util::Logln(LeftAsItIs(path, "is not a stub"));
    return;
  }
  auto fd = OpenExamined(folder, name, place->identity);
  auto value = fd ? volfmt::ReadXattr(fd->get(), kCbvsig) : base::Result<std::string>(base::Fail(fd.error()));
  if (!value) return broken(".cbvsig attributes corrupted");
  if (*value != RowValue(row, kCbvsig)) broken("File attributes mismatched. ");
}

void reCreateStubFile(ActionRun& run, const Folder& folder, const std::string& name, const std::string& primaryPath,
                      const model::MetadataInfo& row, bool restoreLost, bool kivcheck) {
  const std::string path = folder.PathOf(name);
  const auto examined = examineStubPlace(folder, name);
  if (!examined) {  // what cannot be examined is not known to be a stub
    util::Logln(examined.error());
    util::Logln(LeftAsItIs(path, "cannot be examined"));
    return;
  }
  const StubPlace& place = *examined;
  switch (place.kind) {
    case StubPlace::kAbsent:
      if (restoreLost && !PrimaryPresent(primaryPath) && !createStub(folder, name, row)) run.Found();
      return;
    case StubPlace::kNotAStub:
      util::Logln(LeftAsItIs(path, "is not a stub"));
      return;
    case StubPlace::kStub:
      break;
  }
  auto stub = OpenExamined(folder, name, place.identity);
  if (!stub) {
    util::Logln(stub.error());
    return;
  }
  std::map<std::string, std::string> attrs;
  const base::Error attrs_err = ReadAttributes(stub->get(), attrs);
  auto stub_sig = attrs.find(kCbvsig);
  const std::string current = stub_sig == attrs.end() ? std::string() : stub_sig->second;
  if (!attrs_err && current == RowValue(row, kCbvsig)) return;
  if (PrimaryPresent(primaryPath)) return;

  // The row must be able to re-create the stub before anything is changed.
  auto row_sig = row.Metadata.find(kCbvsig);
  if (row_sig == row.Metadata.end()) {
    util::Logln(kivcheck ? "Missing .cbvsig information for the file from db: " : "Missing .cbvsig information for the file: ",
                path);
    return;
  }
  if (auto blob = processCbvSig(row_sig->second); !blob) {
    util::Logln(blob.error());
    return;
  }

  if (!kivcheck) {
    if (!createStub(folder, name, row, &place)) run.Found();
    return;
  }
  // The attributes are written on the stub examined, through its own descriptor, and only
  // while its name still holds it unchanged.
  BeforeStep("rewrite", path);
  struct stat st{};
  if (::fstat(stub->get(), &st) != 0 || !(IdentityOf(st) == place.identity) ||
      !StillExamined(folder, name, place.identity)) {
    util::Logln(LeftAsItIs(path, "changed since it was examined"));
    return;
  }
  const int fd = stub->get();
  if (base::Error err = WriteAttribute(fd, kCbvsig, row_sig->second)) {
    util::Logf("Error setting cbvsig for file %s with err %s", path, err);
    return;
  }
  util::Logf("Set %s attribute for file %s", kCbvsig, path);
  for (const auto& [attr, value] : row.Metadata) {
    if (attr == kCbvsig || attrs.contains(attr)) {
      util::Logf("Attribute %s already exists for file %s. Skipping", attr, path);
      continue;
    }
    if (base::Error err = WriteAttribute(fd, attr, value)) {
      util::Logf("Error setting %s for file %s with err %s ", attr, path, err);
      continue;
    }
    util::Logf("Set %s attribute for file %s", attr, path);
  }
  BeforeStep("times", path);
  const struct timespec times[2] = {place.atime, place.identity.mtime};
  if (::futimens(fd, times) != 0) util::Logln(base::Error::FromErrno(errno, "utimes", path));
  run.Found();
}

void processFiles(ActionRun& run, const std::string& folderId, const Folder& folder,
                  const std::string& primaryDirectory, const model::MetadataInfo& row, bool repair, bool restoreLost,
                  bool kivcheck) {
  if (!ValidEntryName(row.Name)) {  // the walk refuses these; a task never builds a path from one
    util::Logf("Refused journal entry %q of folder %s: not a plain file name", row.Name, folderId);
    return;
  }
  const std::string primary = primaryDirectory + "/" + row.Name;
  if (repair) reCreateStubFile(run, folder, row.Name, primary, row, restoreLost, kivcheck);
  else verifyStubFile(run, folderId, folder, row.Name, primary, row, restoreLost);
}

}  // namespace processors

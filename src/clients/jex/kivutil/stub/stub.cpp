#include "clients/jex/kivutil/stub/stub.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "clients/jex/kivutil/log/logger.h"
#include "clients/jex/shared/timestamps.h"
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
std::string TemporaryPath(const std::string& path) {
  static std::atomic<std::uint64_t> next{0};
  const std::string dir = path.substr(0, path.rfind('/'));
  return base::Sprintf("%s/%s%d-%d", dir, volfmt::kUtilityTemporaryPrefix, ::getpid(), next.fetch_add(1));
}

bool MigratedBitSet(const std::string& path) {
  auto rec = volfmt::ReadXattr(path, volfmt::KbpstatXattr);
  if (!rec) return false;
  auto view = volfmt::DecodeYvkKbpstatV1(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(rec->data()), rec->size()));
  return view && (view->Vkx_file_attributes & volfmt::KbpstatAttributeBits::Migrated) != 0;
}

// True unless the primary is known to be absent: a primary that cannot be examined counts as
// present. A present primary is logged.
bool PrimaryPresent(const std::string& primaryPath) {
  struct stat st{};
  if (::lstat(primaryPath.c_str(), &st) != 0 && errno == ENOENT) return false;
  util::Logf("Primary file %s exists, no stub is made or changed for it", primaryPath);
  return true;
}

// True while the file at path still has the identity it was examined with.
bool StillExamined(const std::string& path, const FileIdentity& examined) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && IdentityOf(st) == examined;
}

base::Error LeftAsItIs(const std::string& path, std::string_view why) {
  return base::Error::New(base::Sprintf("%s %s, left as it is", path, why));
}

// The flags of renameat2 are not supported where the call fails with one of these.
bool NoRenameFlags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Moves the finished stub `temp` to `path` as createStub says. Nothing is left under the
// temporary name, except the replaced stub when it cannot be removed (the next repair removes
// it), or a file found in the stub's place that could not be put back (the error names it).
base::Error PlaceStub(const std::string& temp, const std::string& path, const FileIdentity* replaces) {
  auto drop = [&](base::Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  if (!replaces) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return drop(LeftAsItIs(path, "appeared meanwhile"));
    if (!NoRenameFlags(errno)) return drop(base::Error::FromErrno(errno, "rename", path));
    if (::link(temp.c_str(), path.c_str()) != 0)  // a link never replaces a file
      return drop(errno == EEXIST ? LeftAsItIs(path, "appeared meanwhile") : base::Error::FromErrno(errno, "link", path));
    return drop({});
  }
  if (!StillExamined(path, *replaces)) return drop(LeftAsItIs(path, "changed since it was examined"));
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    if (!NoRenameFlags(errno)) return drop(base::Error::FromErrno(errno, "rename", path));
    if (::rename(temp.c_str(), path.c_str()) != 0) return drop(base::Error::FromErrno(errno, "rename", path));
    return {};
  }
  // The file now under the temporary name was in the stub's place. The exchange itself moved
  // its change time, so the rest of its identity tells whether it is the stub examined.
  struct stat st{};
  FileIdentity now{};
  if (::lstat(temp.c_str(), &st) == 0) now = IdentityOf(st);
  now.ctime = replaces->ctime;
  if (now == *replaces) {
    if (base::Error err = volfmt::RemoveStubFile(temp)) util::Logln(err);  // removed by the next repair
    return {};
  }
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0)
    return base::Error::FromErrno(
        errno, "rename", base::Sprintf("%s (the file found in the stub's place is now %s)", path, temp));
  return drop(LeftAsItIs(path, "changed since it was examined"));
}

}  // namespace

bool FileIdentity::operator==(const FileIdentity& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

base::Result<StubPlace> examineStubPlace(const std::string& path) {
  StubPlace place;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno, "lstat", path));
    return place;
  }
  place.identity = IdentityOf(st);
  place.kind = S_ISREG(st.st_mode) && MigratedBitSet(path) ? StubPlace::kStub : StubPlace::kNotAStub;
  return place;
}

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

base::Error setMigrateBit(const std::string& path, bool set) { return volfmt::SetMigrateBit(path, set); }

base::Error getFileAttributes(const std::string& path, std::map<std::string, std::string>& values) {
  auto size = volfmt::XattrListSize(path);
  if (!size) return size.error();
  auto list = volfmt::XattrList(path, *size + 128);
  if (!list) return list.error();
  list->names.push_back(volfmt::Metadata2Xattr);
  for (const std::string& name : list->names) {
    if (values.contains(name)) continue;
    auto value = volfmt::ReadXattr(path, name.c_str());
    if (!value) return value.error();
    values[name] = std::move(*value);
  }
  return {};
}

base::Result<std::string> getCbvsigAttribute(const std::string& path) { return volfmt::ReadXattr(path, kCbvsig); }

base::Error createStub(const std::string& path, const model::MetadataInfo& row, const FileIdentity* replaces) {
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
  const std::string temp = TemporaryPath(path);
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error err = base::Error::FromErrno(errno, "open", temp);
    util::Logln(err);
    return err;
  }
  // Until it is moved into place, a failure removes the half-built file and leaves the old
  // stub alone.
  auto fail = [&](base::Error err) {
    util::Logln(err);
    ::unlink(temp.c_str());
    return err;
  };
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::ftruncate(fd, static_cast<off_t>(blob->FileSize)) != 0)
    return fail(base::Error::FromErrno(errno, "truncate", path));
  for (const auto& [name, value] : row.Metadata)
    if (base::Error err = volfmt::WriteXattr(temp, name.c_str(), value.data(), value.size())) return fail(err);
  if (base::Error err = setMigrateBit(temp, true)) return fail(err);
  if (::fsync(fd) != 0) return fail(base::Error::FromErrno(errno, "fsync", temp));
  if (base::Error err = PlaceStub(temp, path, replaces)) {
    util::Logln(err);
    return err;
  }
  util::Logln("Restored file. ", path);
  return {};
}

void removeLeftovers(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (!d) return;
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = volfmt::UtilityTemporaryOwner(e->d_name);
    if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
      leftovers.emplace_back(directory + "/" + e->d_name);
  }
  ::closedir(d);
  for (const std::string& path : leftovers) {
    const auto place = examineStubPlace(path);
    if (!place || place->kind != StubPlace::kStub) {
      util::Logln(LeftAsItIs(path, "is left by an earlier repair and is not a stub"));
      continue;
    }
    if (base::Error err = volfmt::RemoveStubFile(path)) util::Logln(err);
    else util::Logln("Removed what an earlier repair left", path);
  }
}

void verifyStubFile(ActionRun& run, const std::string& folderId, const std::string& directoryWithSlash,
                    const std::string& path, const std::string& primaryPath, const model::MetadataInfo& row,
                    bool restoreLost, bool /*kivcheck*/) {
  util::Logln("Verifying stub file", path);
  const auto place = examineStubPlace(path);
  // Reported is what a repair would mend: a stub beside its primary and a file that is not a
  // stub are left as they are.
  auto broken = [&](std::string_view message) {
    if (PrimaryPresent(primaryPath)) return;
    util::Logln(message, path);
    run.Found();
    run.report.Add(folderId, directoryWithSlash);
  };
  if (!place || place->kind == StubPlace::kAbsent) {
    if (restoreLost) broken("File not found. ");
    return;
  }
  if (place->kind == StubPlace::kNotAStub) {
    util::Logln(LeftAsItIs(path, "is not a stub"));
    return;
  }
  auto value = getCbvsigAttribute(path);
  if (!value) return broken(".cbvsig attributes corrupted");
  if (*value != RowValue(row, kCbvsig)) broken("File attributes mismatched. ");
}

void reCreateStubFile(ActionRun& run, const std::string& path, const std::string& primaryPath,
                      const model::MetadataInfo& row, bool restoreLost, bool kivcheck) {
  const auto examined = examineStubPlace(path);
  if (!examined) {  // what cannot be examined is not known to be a stub
    util::Logln(examined.error());
    util::Logln(LeftAsItIs(path, "cannot be examined"));
    return;
  }
  const StubPlace& place = *examined;
  switch (place.kind) {
    case StubPlace::kAbsent:
      if (restoreLost && !PrimaryPresent(primaryPath) && !createStub(path, row)) run.Found();
      return;
    case StubPlace::kNotAStub:
      util::Logln(LeftAsItIs(path, "is not a stub"));
      return;
    case StubPlace::kStub:
      break;
  }
  shared::TimeStampPair times{};
  const bool have_times = !shared::GetFileTimeStamps(path, times);
  std::map<std::string, std::string> attrs;
  const base::Error attrs_err = getFileAttributes(path, attrs);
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
  auto restore_times = [&] {
    if (have_times) (void)shared::SetFileTimeStamps(path, times);
  };

  if (!kivcheck) {
    if (!createStub(path, row, &place.identity)) {
      run.Found();
      restore_times();
    }
    return;
  }
  if (!StillExamined(path, place.identity)) {
    util::Logln(LeftAsItIs(path, "changed since it was examined"));
    return;
  }
  if (base::Error err = volfmt::WriteXattr(path, kCbvsig, row_sig->second.data(), row_sig->second.size())) {
    util::Logf("Error setting cbvsig for file %s with err %s", path, err);
    return;
  }
  util::Logf("Set %s attribute for file %s", kCbvsig, path);
  for (const auto& [name, value] : row.Metadata) {
    if (name == kCbvsig || attrs.contains(name)) {
      util::Logf("Attribute %s already exists for file %s. Skipping", name, path);
      continue;
    }
    if (base::Error err = volfmt::WriteXattr(path, name.c_str(), value.data(), value.size())) {
      util::Logf("Error setting %s for file %s with err %s ", name, path, err);
      continue;
    }
    util::Logf("Set %s attribute for file %s", name, path);
  }
  restore_times();
  run.Found();
}

void processFiles(ActionRun& run, const std::string& folderId, const std::string& directory,
                  const std::string& primaryDirectory, const model::MetadataInfo& row, bool repair, bool restoreLost,
                  bool kivcheck) {
  if (!ValidEntryName(row.Name)) {  // the walk refuses these; a task never builds a path from one
    util::Logf("Refused journal entry %q of folder %s: not a plain file name", row.Name, folderId);
    return;
  }
  const std::string path = directory + "/" + row.Name;
  const std::string primary = primaryDirectory + "/" + row.Name;
  if (repair) reCreateStubFile(run, path, primary, row, restoreLost, kivcheck);
  else verifyStubFile(run, folderId, directory + "/", path, primary, row, restoreLost, kivcheck);
}

}  // namespace processors

/*
 * Checks and rebuilds stub files against journal rows, whose attributes include a .cbvsig
 * signature: a header giving the file size and chunk size, then a list of 16-byte chunk ids.
 * processFiles handles one row: it refuses names that could leave the folder, then verifies or
 * repairs. Verify compares the stub's .cbvsig with the row's and records a broken stub's folder in
 * the file database. Repair either rebuilds the whole stub with createStub or, in kivcheck mode,
 * writes the row's attributes onto the existing file. Each broken stub found, stub rebuilt or
 * in-place repair adds one to ProcessedCount.
 */
#include "clients/jex/kivutil/processors/stub.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <span>

#include "base/gofmt.h"
#include "clients/jex/agents/platform/attrib.h"
#include "clients/jex/agents/platform/xattr_io.h"
#include "clients/jex/kivutil/processors/processors.h"
#include "clients/jex/kivutil/util/db/file_db.h"
#include "clients/jex/kivutil/util/logger.h"
#include "clients/jex/shared/timestamps.h"

namespace processors {
namespace {

// Used both as the row's metadata key and as the extended attribute name on the stub.
constexpr const char* kCbvsig = ".cbvsig";
constexpr std::size_t kUuidSize = 16;

// The row's value of an attribute; absent counts as empty.
std::string RowValue(const model::MetadataInfo& row, const std::string& name) {
  // A row without .cbvsig therefore compares equal to a stub whose .cbvsig is empty.
  auto it = row.Metadata.find(name);
  return it == row.Metadata.end() ? std::string() : it->second;
}

// A name in the stub's folder that no stub has: the new stub is built there.
std::string TemporaryPath(const std::string& path) {
  // Shared by every call and thread, so together with the pid each name is distinct, e.g.
  // "/vol/a/f" gives "/vol/a/.kivutil-stub-<pid>-0", then "-1". Building in the stub's own folder
  // lets the final rename replace it without crossing file systems.
  static std::atomic<std::uint64_t> next{0};
  const std::string dir = path.substr(0, path.rfind('/'));
  return base::Sprintf("%s/.kivutil-stub-%d-%d", dir, ::getpid(), next.fetch_add(1));
}

}  // namespace

// Rejects the folder itself, its parent, any deeper path, and names that a C call would cut short
// at a NUL.
bool ValidEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// lstat does not follow links, so a dangling link counts as present; any error other than ENOENT
// reports present with the error, so an unreadable entry is never taken as missing.
Presence exists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT) return {false, {}};
  return {true, base::Error::FromErrno(errno, "lstat", path)};
}

base::Result<shared::EABlob> processCbvSig(const std::string& bytes) {
  if (bytes.size() < agents::CbvSigHeaderSize)
    return base::Fail(base::Sprintf("Invalid .cbvsig of %d bytes, a record has at least %d", bytes.size(),
                                    agents::CbvSigHeaderSize));
  // With header size H, a value of H+48 bytes holds three chunk ids, while H+20 fails here.
  const std::size_t chunk_list = bytes.size() - agents::CbvSigHeaderSize;
  if (chunk_list % kUuidSize != 0)
    return base::Fail(base::Sprintf("Invalid chunk list size = %d, chunk list size should be multiple of UUID size = %d",
                                    chunk_list, kUuidSize));
  auto sig = agents::DecodeCbvSig(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!sig) return base::Fail(base::Sprintf("Error in binary read of chunk id from EA, err: %s", sig.error()));
  if (sig->Blob.FileSize == 0) return base::Fail("File size should not be zero");
  if (sig->Blob.ChunkSize == 0) return base::Fail("Chunk size should not be zero");
  return sig->Blob;
}

base::Error setMigrateBit(const std::string& path, bool set) { return agents::SetMigrateBit(path, set); }

Attributes getFileAttributes(const std::string& path) {
  Attributes out;
  auto size = agents::XattrListSize(path);
  if (!size) {
    out.err = size.error();
    return out;
  }
  auto list = agents::XattrList(path, *size + 128);
  if (!list) {
    out.err = list.error();
    return out;
  }
  // Appended so this attribute is always read even when unlisted; the check below skips it if it
  // was listed too. Any failed read returns with the values gathered so far.
  list->names.push_back(agents::Metadata2Xattr);
  for (const std::string& name : list->names) {
    if (out.values.contains(name)) continue;
    auto value = agents::ReadXattr(path, name.c_str());
    if (!value) {
      out.err = value.error();
      return out;
    }
    out.values[name] = std::move(*value);
  }
  return out;
}

base::Result<std::string> getCbvsigAttribute(const std::string& path) { return agents::ReadXattr(path, kCbvsig); }

base::Error createStub(const std::string& path, const model::MetadataInfo& row) {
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
  // O_EXCL and O_NOFOLLOW refuse an existing entry or link at the temporary name.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    base::Error err = base::Error::FromErrno(errno, "open", temp);
    util::Logln(err);
    return err;
  }
  // Until the rename, a failure removes the half-built file and leaves the old stub alone.
  auto fail = [&](base::Error err) {
    util::Logln(err);
    ::unlink(temp.c_str());
    return err;
  };
  const int truncated = ::ftruncate(fd, static_cast<off_t>(blob->FileSize));
  // Saved before close, which may overwrite errno.
  const int truncate_errno = errno;
  ::close(fd);
  if (truncated != 0) return fail(base::Error::FromErrno(truncate_errno, "truncate", path));
  // Attributes and migrate bit go on the temporary file, so the stub appears at path only when
  // complete.
  for (const auto& [name, value] : row.Metadata)
    if (base::Error err = agents::WriteXattr(temp, name.c_str(), value.data(), value.size())) return fail(err);
  if (base::Error err = setMigrateBit(temp, true)) return fail(err);
  // Replaces any existing stub at path in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(base::Error::FromErrno(errno, "rename", path));
  ProcessedCount.fetch_add(1);
  util::Logln("Restored file. ", path);
  return {};
}

void verifyStubFile(const std::string& folderId, const std::string& directoryWithSlash, const std::string& path,
                    const model::MetadataInfo& row, bool restoreLost, bool /*kivcheck*/) {
  util::Logln("Verifying stub file", path);
  auto found = exists(path);
  // Records the whole folder, with trailing slash, as needing restore and counts the finding.
  auto broken = [&](std::string_view message) {
    util::Logln(message, path);
    ProcessedCount.fetch_add(1);
    db::FileDB().Add(folderId, directoryWithSlash);
  };
  // An entry that cannot be examined is handled like a missing one: reported only when lost files
  // are to be restored.
  if (!found.present || found.err) {
    if (restoreLost) broken("File not found. ");
    return;
  }
  auto value = getCbvsigAttribute(path);
  // An unreadable signature is reported whatever restoreLost says.
  if (!value) return broken(".cbvsig attributes corrupted");
  if (*value != RowValue(row, kCbvsig)) broken("File attributes mismatched. ");
}

void reCreateStubFile(const std::string& path, const model::MetadataInfo& row, bool restoreLost, bool kivcheck) {
  auto found = exists(path);
  if (!found.present) {
    if (restoreLost) (void)createStub(path, row);
    return;
  }
  // Present but not examinable: with restoreLost this forces a rebuild even when the attributes
  // match.
  const bool unexamined = found.err && restoreLost;
  shared::TimeStampPair times{};
  // GetFileTimeStamps returns a falsy value on success; the times are put back after the repair.
  const bool have_times = !shared::GetFileTimeStamps(path, times);
  Attributes attrs = getFileAttributes(path);
  auto stub_sig = attrs.values.find(kCbvsig);
  const std::string current = stub_sig == attrs.values.end() ? std::string() : stub_sig->second;
  // Nothing changes only when every attribute was read and the signatures match; one unreadable
  // attribute leads to a repair.
  if (!attrs.err && !unexamined && current == RowValue(row, kCbvsig)) return;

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
    // createStub returns an empty error on success; the new file replaced the old, so the old
    // times are put back on it.
    if (!createStub(path, row)) restore_times();
    return;
  }
  // In-place repair writes .cbvsig first; if that fails, nothing else is written.
  if (base::Error err = agents::WriteXattr(path, kCbvsig, row_sig->second.data(), row_sig->second.size())) {
    util::Logf("Error setting cbvsig for file %s with err %s", path, err);
    return;
  }
  util::Logf("Set %s attribute for file %s", kCbvsig, path);
  for (const auto& [name, value] : row.Metadata) {
    // Existing attributes are never overwritten; failed writes are logged and the rest still go
    // ahead, and the repair is counted.
    if (name == kCbvsig || attrs.values.contains(name)) {
      util::Logf("Attribute %s already exists for file %s. Skipping", name, path);
      continue;
    }
    if (base::Error err = agents::WriteXattr(path, name.c_str(), value.data(), value.size())) {
      util::Logf("Error setting %s for file %s with err %s ", name, path, err);
      continue;
    }
    util::Logf("Set %s attribute for file %s", name, path);
  }
  restore_times();
  ProcessedCount.fetch_add(1);
}

void processFiles(const std::string& folderId, const std::string& directory, const model::MetadataInfo& row,
                  bool repair, bool restoreLost, bool kivcheck) {
  if (!ValidEntryName(row.Name)) {  // the walk refuses these; a task never builds a path from one
    util::Logf("Refused journal entry %q of folder %s: not a plain file name", row.Name, folderId);
    return;
  }
  const std::string path = directory + "/" + row.Name;
  // Verify gets the folder path with a trailing slash, the form it records in the file database.
  if (repair) reCreateStubFile(path, row, restoreLost, kivcheck);
  else verifyStubFile(folderId, directory + "/", path, row, restoreLost, kivcheck);
}

}  // namespace processors

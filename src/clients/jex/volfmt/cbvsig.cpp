/*
 * Builds, encodes, writes and reads the .cbvsig extended attribute of migrated files and
 * directories. BuildSignature checks the file id and chunk ids, takes the modified time and
 * modifier id from velmark.metadata2 (read through fd, by path, or from a value the caller already
 * has) and hands a CbvSig to EncodeCbvSig. WriteFileSignature then stores those bytes, clearing
 * read-only bits for one retry when the first write fails. DecodeCbvSig and GetFileID read the
 * binary record back, while a directory carries a JSON object made by EncodeDirCbvSig and read by
 * GetFileIdFromCbvsig.
 */
#include "clients/jex/volfmt/cbvsig.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"

#include "clients/jex/shared/json_reply.h"
#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/internal/little_endian.h"
#include "clients/jex/volfmt/xattr_io.h"
#include "shared/qlog/qlog.h"

namespace volfmt {
namespace {

using internal::GetLE;
using internal::PutLE;

// Appends the N bytes of b in array order; UUIDs and the modifier id go in as raw bytes, not as
// little-endian integers.
template <std::size_t N>
void PutBytes(std::string& out, const std::array<std::uint8_t, N>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), N);
}

// Takes the 16 bytes at `at` as a UUID; callers have already checked that d reaches at + 16.
shared::UUID GetUuid(std::span<const std::uint8_t> d, std::size_t at) { return shared::UUID::FromBytes(d.subspan(at, 16)); }

template <std::size_t N>
std::array<std::uint8_t, N> GetBytes(std::span<const std::uint8_t> d, std::size_t at) {
  std::array<std::uint8_t, N> b{};
  // No bounds check here: the caller must have checked that d holds at + N bytes.
  std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(at), N, b.begin());
  return b;
}

}  // namespace

std::string EncodeCbvSig(const CbvSig& sig) {
  std::string out;
  // Fields are appended in layout order with no padding, so the header is 16 + 8 + 72 + 8 + 8 + 16
  // + 4 = 132 bytes and two chunk ids make 164; reserving that total needs one allocation.
  out.reserve(CbvSigHeaderSize + 16 * sig.ChunkIds.size());
  PutBytes(out, sig.FileId.bytes);
  PutLE(out, sig.ModifiedTime);
  PutBytes(out, sig.ModifierID);
  PutLE(out, sig.Blob.ChunkSize);
  PutLE(out, sig.Blob.FileSize);
  PutBytes(out, sig.Blob.FileID.bytes);
  PutLE(out, sig.Blob.Version);
  for (const auto& id : sig.ChunkIds) PutBytes(out, id.bytes);
  return out;
}

base::Result<CbvSig> DecodeCbvSig(std::span<const std::uint8_t> d) {
  // No bytes at all is EndOfFile and a nonempty short header is UnexpectedEOF, so a caller can
  // tell an absent record from a cut one by the error code.
  if (d.size() < CbvSigHeaderSize) return base::Fail(d.empty() ? base::Error::EndOfFile() : base::Error::UnexpectedEOF());
  // After the header only whole chunk ids may follow: 164 bytes leave 32, two ids, but 140 leave 8
  // and fail.
  if ((d.size() - CbvSigHeaderSize) % 16 != 0) return base::Fail(base::Error::UnexpectedEOF());
  CbvSig s;
  s.FileId = GetUuid(d, 0);
  s.ModifiedTime = GetLE<std::uint64_t>(d, 16);
  s.ModifierID = GetBytes<ModifierIdSize>(d, 24);
  // Offset 96 is 24 + 72, the end of the modifier id; the blob fields then follow at 104, 112 and
  // 128.
  s.Blob.ChunkSize = GetLE<std::uint64_t>(d, 96);
  s.Blob.FileSize = GetLE<std::uint64_t>(d, 104);
  s.Blob.FileID = GetUuid(d, 112);
  s.Blob.Version = GetLE<std::int32_t>(d, 128);
  // A record of exactly 132 bytes decodes with no chunk ids; this reader does not require any.
  for (std::size_t at = CbvSigHeaderSize; at < d.size(); at += 16) s.ChunkIds.push_back(GetUuid(d, at));
  return s;
}

namespace {

base::Result<ModifierIdAndTime> ModifierIdAndTimeIn(const std::string& path, const std::string* value) {
  // The modifier id ends at 224 + 72 = 296, so a shorter value is refused before any offset is
  // read. value must not be null.
  if (value->size() < Metadata2MinSize)
    return base::Fail(base::Sprintf("velmark.metadata2 of %s is %d bytes long, need %d", path, value->size(),
                                    Metadata2MinSize));
  std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
  ModifierIdAndTime out;
  // The time comes from bytes 48..55; the debug line also shows the first 4 bytes of the modifier
  // id as a u32, its type.
  out.ModifiedTime = GetLE<std::uint64_t>(d, 48);
  out.ModifierID = GetBytes<ModifierIdSize>(d, 224);
  qlog::Debugf(
      "velmark.metadata2 info for file %s, metadata2.Vmd_time_modified = %d, modifier_id_type = %d, "
      "metadata2.Vmd_modifier_id = %v, ",
      path, out.ModifiedTime, GetLE<std::uint32_t>(d, 224),
      std::vector<std::uint8_t>(out.ModifierID.begin(), out.ModifierID.end()));
  return out;
}

base::Result<ModifierIdAndTime> ModifierIdAndTimeOf(const std::string& path, int fd) {
  // A non-negative fd reads the attribute through the open file, otherwise it is read by path.
  auto value = fd >= 0 ? ReadXattr(fd, Metadata2Xattr) : ReadXattr(path, Metadata2Xattr);
  if (!value) return base::Fail(value.error());
  return ModifierIdAndTimeIn(path, &*value);
}

// Success is an empty (false) Error, which is what WriteFileSignature tests with `!`.
base::Error WriteXattrOf(int fd, const std::string& path, const char* name, const std::string& value) {
  if (fd < 0) return WriteXattr(path, name, value.data(), value.size());
  if (::fsetxattr(fd, name, value.data(), value.size(), 0) != 0) return ErrnoError(errno);
  return {};
}

}  // namespace

// fd -1 makes ModifierIdAndTimeOf read by path.
base::Result<ModifierIdAndTime> GetModifierIdAndTime(const std::string& path) { return ModifierIdAndTimeOf(path, -1); }

namespace {

// BuildFileSignature with the modifier fields given, or read from the file when `metadata2` is null.
base::Result<std::string> BuildSignature(const std::string& file_id, const std::string& path,
                                         const std::vector<shared::UUID>& chunk_ids, shared::EABlob blob, int fd,
                                         const std::string* metadata2) {
  auto id = shared::UUID::ParseCanonical(file_id);
  if (!id) {
    qlog::Errorf("Failed to convert the File ID %s provided by KIV for file %s into uuid, err = %s", file_id, path,
                 id.error());
    return base::Fail(id.error());
  }
  // A parsed id that is nil is refused as well.
  if (id->IsNil()) {
    auto err = base::Error::New("Zero UUID");
    qlog::Errorf("UUId is nil for file %s, err = %s", path, err);
    return base::Fail(err);
  }
  // An empty chunk list is refused before any attribute is read.
  if (chunk_ids.empty()) {
    auto err = base::Error::New("Zero Chunks received");
    qlog::Errorf("No chunks received for file %s, err = %s", path, err);
    return base::Fail(err);
  }
  // The caller's blob.FileID is overwritten, so both file id fields of the record hold the same
  // id.
  blob.FileID = *id;
  // A given metadata2 value is parsed directly and fd is not used; otherwise the attribute is read
  // from the file.
  auto fields = metadata2 ? ModifierIdAndTimeIn(path, metadata2) : ModifierIdAndTimeOf(path, fd);
  if (!fields) {
    qlog::Errorf("Failed to get modifier id and modified time for file %s, err = %s", path, fields.error());
    return base::Fail(fields.error());
  }
  CbvSig sig{.FileId = *id, .ModifiedTime = fields->ModifiedTime, .ModifierID = fields->ModifierID, .Blob = blob,
             .ChunkIds = {}};
  sig.ChunkIds.reserve(chunk_ids.size());
  // A nil id at any position refuses the whole record, so nothing is encoded or written.
  for (const auto& chunk : chunk_ids) {
    if (chunk.IsNil()) {
      auto err = base::Error::New("Zero UUID for chunks");
      qlog::Errorf("UUId of chunk is nil for file %s, err = %s", path, err);
      return base::Fail(err);
    }
    sig.ChunkIds.push_back(chunk);
    qlog::Debugf("Chunkd id %s received for file %s", chunk.String(), path);
  }
  return EncodeCbvSig(sig);
}

}  // namespace

base::Result<std::string> BuildFileSignature(const std::string& file_id, const std::string& path,
                                             const std::vector<shared::UUID>& chunk_ids, shared::EABlob blob, int fd) {
  return BuildSignature(file_id, path, chunk_ids, blob, fd, nullptr);
}

base::Result<std::string> BuildFileSignatureFrom(const std::string& file_id, const std::string& path,
                                                 const std::vector<shared::UUID>& chunk_ids, shared::EABlob blob,
                                                 const std::string& metadata2) {
  return BuildSignature(file_id, path, chunk_ids, blob, -1, &metadata2);
}

base::Error WriteFileSignature(const std::string& path, const std::string& record, std::uint32_t attribute_word,
                               int fd) {
  // The write is tried first as is; only its failure leads to clearing the read-only bits and one
  // retry.
  if (!WriteXattrOf(fd, path, CbvSigXattr, record)) return {};
  const auto word = static_cast<std::int32_t>(attribute_word);
  // The word goes in as a signed 32-bit value; a true result means the bits could not be cleared,
  // and nothing more is tried.
  if (fd >= 0 ? RemoveReadOnlyProperty(fd, word) : RemoveReadOnlyProperty(path.c_str(), word)) {
    qlog::Errorf("Failed to prepare file %s for migration, error = %d", path, -1);
    return base::Error::New("Cannot remove RO bit");
  }
  // The retry uses the same record once the bits are cleared.
  const base::Error err = WriteXattrOf(fd, path, CbvSigXattr, record);
  if (!err) return {};
  qlog::Errorf("setxattr for \".cbvsig\" failed for file %s , error = %d", path, err.Errno());
  auto remove = [&] {
    if (fd < 0) return RemoveXattr(path, CbvSigXattr);
    return ::fremovexattr(fd, CbvSigXattr) == 0 ? base::Error{} : ErrnoError(errno);
  };
  // ENODATA means the failed retry left no value to remove and is not logged; other removal errors
  // are logged but never replace err.
  if (auto rm = remove(); rm && rm.Errno() != ENODATA)
    qlog::Errorf("remove xattr for \".cbvsig\" failed for file %s , error = %d", path, rm.Errno());
  // The file is not migrated: it gets back the read-only bits cleared above (after the
  // removal, which those bits could refuse).
  (void)RestoreReadOnlyBits(fd, path, attribute_word);
  // The caller gets the error of the second write, not of the removal or the restore.
  return err;
}

base::Error SetFileAttributes(const std::string& file_id, const std::string& path,
                              const std::vector<shared::UUID>& chunk_ids, std::uint32_t attribute_word,
                              shared::EABlob blob, int fd) {
  // A refusal from the build is returned as is and nothing is written.
  auto record = BuildFileSignature(file_id, path, chunk_ids, blob, fd);
  if (!record) return record.error();
  return WriteFileSignature(path, *record, attribute_word, fd);
}

base::Result<std::string> GetFileID(const std::string& path) {
  auto size = XattrSize(path, CbvSigXattr);
  if (!size) return base::Fail(size.error());
  // A value under 24 bytes gives an empty id with no error, so a caller must treat an empty string
  // as no id.
  if (*size < 24) {
    qlog::Errorf("CBVSIG MIN SIZE ERROR  %s from file %s, error = %d", CbvSigXattr, path, base::Error{});
    return std::string();
  }
  auto value = XattrValue(path, CbvSigXattr, *size);
  if (!value) {
    qlog::Errorf("Could not get attribute %s from file %s, error = %d", CbvSigXattr, path, value.error().Errno());
    return base::Fail(value.error());
  }
  // The first 16 bytes are the file id, returned in canonical text.
  if (value->size() < 16) return std::string();
  return shared::UUID::FromBytes(std::span(reinterpret_cast<const std::uint8_t*>(value->data()), 16)).String();
}

bool IsRecallTemporary(const std::string& path, const std::string& file_id) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a regular file is never a recall
  // temporary.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The hidden bit alone is enough, whatever file_id is; an error reading it falls through to the
  // id check.
  if (auto hidden = IsHiddenBitSet(path); hidden && *hidden) return true;
  if (file_id.empty()) return false;
  auto id = GetFileID(path);
  // A missing attribute or a short value (empty id) never matches a nonempty file_id.
  return id && *id == file_id;
}

base::Result<std::string> GetFileIdFromCbvsig(const std::string& dir_path) {
  auto value = ReadXattr(dir_path, CbvSigXattr);
  if (!value) {
    qlog::Errorf("Failed to get .cbvsig attribute for %s, err = %s", dir_path, value.error());
    return base::Fail(value.error());
  }
  // The directory value is JSON, not the binary CbvSig; a decode error is carried into id so
  // either failure is logged once below.
  auto j = shared::DecodeJsonObject(*value, "MetadataUploadResponse");
  base::Result<std::string> id = j ? shared::JsonStringMember(*j, "fileid", "MetadataUploadResponse")
                                   : base::Result<std::string>(base::Fail(j.error()));
  if (!id) {
    qlog::Errorf("Failed to unmarshal .cbvsig attribute for %s, err = %s", dir_path, id.error());
    return base::Fail(id.error());
  }
  qlog::Debugf("The file id for directory %s from cbvsig is %s ", dir_path, *id);
  return *id;
}

std::string EncodeDirCbvSig(const std::string& folder_id) {
  // ordered_json keeps insertion order and dump() with no indent gives compact text: folder id abc
  // gives {"fileid":"abc"}.
  nlohmann::ordered_json j;
  j["fileid"] = folder_id;
  return j.dump();
}

}  // namespace volfmt

// volfmt/cbvsig.h: the .cbvsig signature of a migrated file (CbvSig) and of a directory
// (DirCbvSig), and the readers of file and folder ids.
//
// CbvSig, little-endian, 132 + 16 * n bytes:
//     0  16  file id (UUID bytes)
//    16   8  modification time, bytes 48..55 of velmark.metadata2
//    24  72  modifier id, bytes 224..295 of velmark.metadata2 (first 4 bytes: its type)
//    96  36  shared::EABlob {ChunkSize u64, FileSize u64, FileID 16 bytes, Version i32 = 1}
//   132  16n chunk ids in byte order of their chunks; the migration writes 1 <= n <= 50
// DirCbvSig: the compact JSON text {"fileid":"<folder id>"}.
//
// The functions work on one path each and keep no state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/shared/uuid.h"

namespace shared {

// The chunk geometry block of a CbvSig.
struct EABlob {
  std::uint64_t ChunkSize = 0;
  std::uint64_t FileSize = 0;
  UUID FileID{};
  std::int32_t Version = 1;
  bool operator==(const EABlob&) const = default;
};

}  // namespace shared

namespace volfmt {

inline constexpr const char* CbvSigXattr = ".cbvsig";
inline constexpr const char* Metadata2Xattr = "velmark.metadata2";
inline constexpr std::size_t CbvSigHeaderSize = 132;
inline constexpr std::size_t EABlobSize = 36;
inline constexpr std::size_t ModifierIdSize = 72;
inline constexpr std::size_t MaxCbvSigChunkIds = 50;
// velmark.metadata2 must reach past the modifier id.
inline constexpr std::size_t Metadata2MinSize = 296;

using ModifierId = std::array<std::uint8_t, ModifierIdSize>;

struct CbvSig {
  shared::UUID FileId{};
  std::uint64_t ModifiedTime = 0;
  ModifierId ModifierID{};
  shared::EABlob Blob{};
  std::vector<shared::UUID> ChunkIds;
  bool operator==(const CbvSig&) const = default;
};

// The record's bytes.
std::string EncodeCbvSig(const CbvSig& sig);
// Reads a record: at least 132 bytes, then whole 16-byte chunk ids. No bytes at all is the
// error kEOF; a shorter header or a trailing partial id is kUnexpectedEOF.
base::Result<CbvSig> DecodeCbvSig(std::span<const std::uint8_t> data);

// Builds the CbvSig of the file at path from its velmark.metadata2 and writes it as .cbvsig.
// chunk_ids: at most 50, in byte order; blob: ChunkSize, FileSize and Version set (FileID is
// set here). Refusals ("Zero UUID", "Zero Chunks received", "Zero UUID for chunks", a bad
// id) write nothing. A failed write is retried once after the read-only bits of
// attribute_word are cleared on the file; a second failure removes any half-written value and
// sets those bits back.
// With `fd` (the file at path, open) every read and write goes through it instead of the path.
base::Error SetFileAttributes(const std::string& file_id, const std::string& path,
                              const std::vector<shared::UUID>& chunk_ids, std::uint32_t attribute_word,
                              shared::EABlob blob, int fd = -1);
// SetFileAttributes in its two halves, for a caller that checks the file between them: the
// record built (the same refusals, nothing written), then written.
base::Result<std::string> BuildFileSignature(const std::string& file_id, const std::string& path,
                                             const std::vector<shared::UUID>& chunk_ids, shared::EABlob blob,
                                             int fd = -1);
// The same from the file's velmark.metadata2 value already read.
base::Result<std::string> BuildFileSignatureFrom(const std::string& file_id, const std::string& path,
                                                 const std::vector<shared::UUID>& chunk_ids, shared::EABlob blob,
                                                 const std::string& metadata2);
base::Error WriteFileSignature(const std::string& path, const std::string& record, std::uint32_t attribute_word,
                               int fd = -1);

struct ModifierIdAndTime {
  std::uint64_t ModifiedTime = 0;
  ModifierId ModifierID{};
};
// Reads the two fields of velmark.metadata2; a record shorter than 296 bytes is an error.
base::Result<ModifierIdAndTime> GetModifierIdAndTime(const std::string& path);

// The file id of the CbvSig at path in canonical text; empty (no error) for a value shorter
// than 24 bytes.
base::Result<std::string> GetFileID(const std::string& path);

// True when `path` is a regular file that a recall of the file `file_id` (canonical text) left
// as its temporary file: one with the hidden bit, or one that carries a .cbvsig naming that
// file (the recall's post-processing copies the stub's .cbvsig onto it first, before the
// stub's attribute word takes the hidden bit away). Any thread.
bool IsRecallTemporary(const std::string& path, const std::string& file_id);

// The "fileid" of a directory's DirCbvSig; empty when the object has none.
base::Result<std::string> GetFileIdFromCbvsig(const std::string& dir_path);

// The DirCbvSig text of a folder id.
std::string EncodeDirCbvSig(const std::string& folder_id);

}  // namespace volfmt

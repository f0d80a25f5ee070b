// volfmt/attrib.h: the velmark.kbpstat record of the volume file system and its attribute bits.
//
// The record is little-endian; the file system gives 336 bytes of version 2. The system reads
// and writes three views of it: the first 112 bytes (yvk_kbpstat_v1, and Yvk_kbpstat_v1 with an
// unsigned attribute word), the first 180 bytes (yvk_kbpstat_v2) and the whole record.
//
// Two families of functions:
//  - record-view functions (SetMigrateBit ... SetCreateTime): read the record, change one
//    field of a view, write the view back; each failure is logged at error level and
//    returned; nothing is written after a failed read or decode;
//  - low-level functions (GetExtendedAttributeValue ... CheckIfWUQFileSystemPath): log nothing;
//    the writers return the failed call's errno as an error, the reader the attribute word or -1.
// None holds a lock: the read-modify-write is not atomic against another writer of the same
// file; any thread may call them for different files.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace volfmt {

// Bits of the attribute word that the system uses.
struct KbpstatAttributeBits {
  static constexpr std::uint64_t ReadOnly = 0x1;
  static constexpr std::uint64_t Hidden = 0x2;
  static constexpr std::uint64_t ImmediatePurge = 0x10000;
  static constexpr std::uint64_t Protect20000 = 0x20000;  // cleared together with read-only
  static constexpr std::uint64_t Protect40000 = 0x40000;  // cleared together with read-only
  static constexpr std::uint64_t Migrated = 0x400000;
  static constexpr std::uint64_t MigrateInhibit = 0x800000;
  // The bits a file loses while the agent writes to it, and gets back when it fails.
  static constexpr std::uint64_t ReadOnlyBits = ReadOnly | Protect20000 | Protect40000;
};

// Info-mask bits of a written record.
inline constexpr std::uint64_t KbpstatInfoAttributes = 0x1;
inline constexpr std::uint64_t KbpstatInfoTimes = 0x2;

inline constexpr const char* KbpstatXattr = "velmark.kbpstat";
inline constexpr std::size_t KbpstatRecordSize = 336;
inline constexpr std::size_t KbpstatV1Size = 112;
inline constexpr std::size_t KbpstatV2Size = 180;

struct guidT {
  std::uint32_t TimeLow = 0;
  std::uint16_t TimeMid = 0;
  std::uint16_t TimeHighAndVersion = 0;
  std::uint8_t ClockSeqHighAndReserved = 0;
  std::uint8_t ClockSeqLow = 0;
  std::array<std::uint8_t, 6> Nodes{};
};

struct idT {
  guidT Guid;
};

struct userT {
  std::uint32_t Is_aduser = 0;
  idT Id;
};

// The 112-byte view; Word is the attribute word's type (signed here, unsigned in Yvk_kbpstat_v1).
template <class Word>
struct KbpstatV1 {
  std::uint16_t Vkx_byteorder = 0;
  std::uint16_t Vkx_version = 0;
  std::uint32_t Vkx_reserved_1 = 0;
  std::uint64_t Vkx_info_mask = 0;
  Word Vkx_file_attributes = 0;
  std::uint64_t Vkx_file_attr_mask = 0;
  std::uint64_t Vkx_zid = 0;
  std::uint64_t Vkx_zid_primary = 0;
  std::uint64_t Vkx_zid_parent = 0;
  guidT Vkx_volume_id;
  std::uint64_t Vkx_size_logical = 0;
  std::uint64_t Vkx_size_physical = 0;
  std::uint64_t Vkx_created = 0;
  std::uint64_t Vkx_modified = 0;
  std::uint64_t Vkx_accessed = 0;
};
using yvk_kbpstat_v1 = KbpstatV1<std::int64_t>;
using Yvk_kbpstat_v1 = KbpstatV1<std::uint64_t>;

// The 180-byte view.
struct yvk_kbpstat_v2 : yvk_kbpstat_v1 {
  std::uint64_t Vkx_time_metadata_modified = 0;
  userT Vkx_id_owner;
  userT Vkx_id_modifier;
  userT Vkx_id_metadata_modifier;
};

// Decoding reads the view from the start of `data` (longer data is fine). Shorter data fails
// like Go's binary decoding: base::Error::EndOfFile() (kEOF) when empty, else
// base::Error::UnexpectedEOF() (kUnexpectedEOF).
base::Result<yvk_kbpstat_v1> DecodeKbpstatV1(std::span<const std::uint8_t> data);
base::Result<Yvk_kbpstat_v1> DecodeYvkKbpstatV1(std::span<const std::uint8_t> data);
base::Result<yvk_kbpstat_v2> DecodeKbpstatV2(std::span<const std::uint8_t> data);
// Encoding gives exactly 112 or 180 bytes, packed.
std::array<std::uint8_t, KbpstatV1Size> EncodeKbpstatV1(const yvk_kbpstat_v1& v);
std::array<std::uint8_t, KbpstatV2Size> EncodeKbpstatV2(const yvk_kbpstat_v2& v);

// Record-view functions.
base::Error SetMigrateBit(const std::string& path, bool set);
// The same on the open file `fd`, which `path` names in the log lines and errors.
base::Error SetMigrateBit(int fd, const std::string& path, bool set);
base::Error SetHiddenBit(const std::string& path, bool set);
base::Error ReSetImmediatePurgeProperty(const std::string& path);
// Gives a file that stays where it was the read-only bits of `attribute_word` (its word as
// read before RemoveReadOnlyProperty cleared them) back: those bits are set again, the
// attribute mask naming only them, so no other bit of the file's word changes. Nothing is
// written when the word is 0xFFFFFFFF (none was read), has none of those bits, or the file
// still has them all. On the open file `fd` when that is >= 0 (`path` names it in the log).
// A failure is logged at error level and returned.
base::Error RestoreReadOnlyBits(int fd, const std::string& path, std::uint32_t attribute_word);
base::Result<bool> IsHiddenBitSet(const std::string& path);
base::Result<std::uint64_t> GetCreateTime(const std::string& path);
base::Error SetCreateTime(const std::string& path, std::uint64_t created);
// The same on the open file `fd` (by the path when `fd` is -1).
base::Error SetCreateTime(int fd, const std::string& path, std::uint64_t created);

// Low-level functions. An attribute word of -1 (kNoAttributeWord) means "no attribute word":
// the reader returns it on failure and the writers then write a record that carries no
// attributes.
inline constexpr std::int32_t kNoAttributeWord = -1;
std::int32_t GetExtendedAttributeValue(const char* path);
// One read of the record of an open file: the attribute word as GetExtendedAttributeValue
// gives it, and the creation time as GetCreateTime gives it (0 when it cannot be read).
struct KbpstatWord {
  std::int32_t word = kNoAttributeWord;
  std::uint64_t created = 0;
};
KbpstatWord ReadKbpstatWord(int fd);
// The same from a record already read (its bytes as the file system gave them).
KbpstatWord KbpstatWordOf(std::span<const std::uint8_t> record);
// A whole record given in one write (180 bytes, version 1, create or replace): the attribute
// bits named by `attr_mask` (none when it is 0) and, with `times`, the creation, modification
// and access times. On the open file `fd` (`path` names it in the log). A failure is logged at
// error level and returned.
struct KbpstatFields {
  std::uint64_t attributes = 0;
  std::uint64_t attr_mask = 0;
  bool times = false;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
};
base::Error WriteKbpstat(int fd, const std::string& path, const KbpstatFields& fields);
base::Error setStatXattr(const char* path, std::int32_t a);
base::Error RemoveReadOnlyProperty(const char* path, std::int32_t a);
// The same two on an open file.
base::Error setStatXattr(int fd, std::int32_t a);
base::Error RemoveReadOnlyProperty(int fd, std::int32_t a);
base::Error SetImmediatePurgeProperty(const char* path, std::int32_t a);
// Removes a stub. The volume refuses to remove a file whose read-only bits are set, which a
// stub takes from its primary: those bits are then cleared and the removal tried once more.
// The error of the last removal is returned.
base::Error RemoveStubFile(const std::string& stub_path);
// Nil when `path` lies on the volume file system (statfs type 0x77757100); else statfs's
// errno, or an error naming the file system found.
base::Error CheckIfWUQFileSystemPath(const char* path);

}  // namespace volfmt

// wuqfs/kbpstat_record.h: the velmark.kbpstat and velmark.metadata2 records as the volume
// file system builds and accepts them.
//
// A read of velmark.kbpstat gives the 336-byte record of version 2, little-endian, built from
// the file's status and the attribute word and creation time the file system keeps for it.
// Time fields are seconds since 1970-01-01 UTC. A write gives a record of 112, 180 or 336
// bytes (version 1 or 2, byte-order mark 0xFEFF); its info mask selects what it changes:
// 0x1 the attribute bits chosen by the attribute mask, 0x2 the creation, modification and
// access times. Nothing else of a written record is applied.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace wuqfs {

inline constexpr std::size_t kKbpstatSize = 336;
inline constexpr std::size_t kKbpstatV1Size = 112;
inline constexpr std::size_t kKbpstatV2Size = 180;
inline constexpr std::size_t kMetadata2Size = 296;

inline constexpr std::uint64_t kInfoAttributes = 0x1;
inline constexpr std::uint64_t kInfoTimes = 0x2;
// While any of these bits is set, the file's data and name are protected.
inline constexpr std::uint64_t kReadOnlyBits = 0x1 | 0x20000 | 0x40000;

// What the file system knows of one file when it builds its record.
struct FileFacts {
  std::uint64_t attributes = 0;
  std::uint64_t zid = 0;
  std::uint64_t zid_parent = 0;
  std::array<std::uint8_t, 16> volume_id{};
  std::uint64_t size_logical = 0;
  std::uint64_t size_physical = 0;  // already capped at size_logical
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
  std::uint64_t metadata_modified = 0;
  std::uint32_t owner = 0;     // uid of the owner
};

std::array<std::uint8_t, kKbpstatSize> BuildKbpstat(const FileFacts& facts);

// A written record, as far as the file system applies it.
struct KbpstatWrite {
  bool attributes_valid = false;
  std::uint64_t attributes = 0;
  std::uint64_t attr_mask = 0;
  bool times_valid = false;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
};

// Decodes a written record; false for a size other than 112, 180 or 336 bytes, a wrong
// byte-order mark or a version other than 1 and 2.
bool ParseKbpstatWrite(std::span<const std::uint8_t> data, KbpstatWrite& out);

// The attribute word after a write of `value` through `mask`.
inline std::uint64_t ApplyAttributes(std::uint64_t word, std::uint64_t value, std::uint64_t mask) {
  return (word & ~mask) | (value & mask);
}

// The generated velmark.metadata2 of a file that has none stored: 296 bytes, modification
// time (seconds) at 48-55, the 72-byte modifier id at 224-295 (type 1, then the uid).
std::string BuildMetadata2(std::uint64_t modified, std::uint32_t modifier_uid);

// A volume's GUID, derived from its name so that it is stable across mounts.
std::array<std::uint8_t, 16> VolumeGuid(std::string_view volume);

}  // namespace wuqfs

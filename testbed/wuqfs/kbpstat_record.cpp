/*
 * Builds the byte records that the volume file system serves for velmark.kbpstat and
 * velmark.metadata2, decodes written kbpstat records, and derives a volume's GUID from its name.
 * All multi-byte fields go through the Put and Get helpers, which store the lowest byte first, so
 * the layout does not depend on the host's byte order. A built record starts zero-filled, and only
 * the listed offsets are written. Bytes the code never touches therefore stay zero.
 */
#include "kbpstat_record.h"

#include <cstring>

namespace wuqfs {
namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Walks from the last byte down, so p[0] ends up as the lowest byte; bytes 01 02 00 00 00 00 00
  // 00 give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// userT: Is_aduser u32, then a GUID whose first four bytes carry the uid.
void PutUser(std::uint8_t* p, std::uint32_t uid) {
  Put32(p, 0);
  Put32(p + 4, uid);
}

}  // namespace

std::array<std::uint8_t, kKbpstatSize> BuildKbpstat(const FileFacts& f) {
  std::array<std::uint8_t, kKbpstatSize> r{};
  std::uint8_t* p = r.data();
  // Put16 writes 0xFF then 0xFE, which Get16 reads back as 0xFEFF; bytes 4-7 stay zero.
  Put16(p + 0, 0xFEFF);
  Put16(p + 2, 2);
  // Every built record claims both the attribute field and the time fields as valid.
  Put64(p + 8, kInfoAttributes | kInfoTimes);
  Put64(p + 16, f.attributes);
  // The mask field is all ones. A record that is read and written back unchanged therefore selects
  // every attribute bit when ParseKbpstatWrite decodes it.
  Put64(p + 24, ~std::uint64_t{0});
  Put64(p + 32, f.zid);
  Put64(p + 40, f.zid);
  Put64(p + 48, f.zid_parent);
  std::memcpy(p + 56, f.volume_id.data(), 16);
  Put64(p + 72, f.size_logical);
  Put64(p + 80, f.size_physical);
  Put64(p + 88, f.created);
  Put64(p + 96, f.modified);
  Put64(p + 104, f.accessed);
  Put64(p + 112, f.metadata_modified);
  // The same uid fills all three user slots, 20 bytes apart.
  PutUser(p + 120, f.owner);
  PutUser(p + 140, f.owner);
  PutUser(p + 160, f.owner);
  return r;
}

bool ParseKbpstatWrite(std::span<const std::uint8_t> d, KbpstatWrite& out) {
  // The size is checked before any byte is read, so an empty or short span is rejected without
  // being touched. The size does not have to match the version: 180 bytes with version 1 passes.
  if (d.size() != kKbpstatV1Size && d.size() != kKbpstatV2Size && d.size() != kKbpstatSize) return false;
  if (Get16(d.data()) != 0xFEFF) return false;
  std::uint16_t version = Get16(d.data() + 2);
  if (version != 1 && version != 2) return false;
  // Only bits 0x1 and 0x2 of the info mask are looked at; any other bits are ignored.
  std::uint64_t info = Get64(d.data() + 8);
  out = KbpstatWrite{};
  out.attributes_valid = (info & kInfoAttributes) != 0;
  // The values are copied whether or not their valid flag is set, so callers must check the flags.
  // The last field read ends at byte 112, so even a version-1 record holds all of them.
  out.attributes = Get64(d.data() + 16);
  out.attr_mask = Get64(d.data() + 24);
  out.times_valid = (info & kInfoTimes) != 0;
  out.created = Get64(d.data() + 88);
  out.modified = Get64(d.data() + 96);
  out.accessed = Get64(d.data() + 104);
  return true;
}

std::string BuildMetadata2(std::uint64_t modified, std::uint32_t modifier_uid) {
  std::string r(kMetadata2Size, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(r.data());
  // The first four bytes hold the record's own length, 296.
  Put32(p + 0, static_cast<std::uint32_t>(kMetadata2Size));
  Put32(p + 4, 1);  // record version
  Put64(p + 48, modified);
  Put32(p + 224, 1);  // modifier id type: a local user
  // The uid fills bytes 228-231; the rest of the 72-byte modifier id stays zero.
  Put32(p + 228, modifier_uid);
  return r;
}

std::array<std::uint8_t, 16> VolumeGuid(std::string_view volume) {
  // Two FNV-1a passes with different offsets: stable, and distinct for distinct names.
  std::uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
  for (unsigned char c : volume) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b ^ c) * 0x100000001b3ULL;
  }
  std::array<std::uint8_t, 16> g{};
  // Hash a becomes bytes 0-7 and hash b becomes bytes 8-15, each stored lowest byte first.
  Put64(g.data(), a);
  Put64(g.data() + 8, b);
  return g;
}

}  // namespace wuqfs

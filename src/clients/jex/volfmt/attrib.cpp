/*
 * Reads and writes the velmark.kbpstat extended attribute through a little-endian Reader and
 * Writer that lay the views out field by field, 112 bytes for v1 and 180 for v2. The record-view
 * functions go through ChangeAttributeBit or the same steps: ReadRecordOf fetches the bytes by
 * descriptor or path, a Decode function fills a view, one field changes, and the re-encoded view
 * goes back through WriteRecordOf, with each failure logged before it is returned. The low-level
 * functions instead take the attribute word from a 336-byte version-2 record and write whole
 * 336-byte records built by LowLevelRecord, replacing first and else creating.
 */
#include "clients/jex/volfmt/attrib.h"

#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "clients/jex/volfmt/internal/little_endian.h"
#include "clients/jex/volfmt/xattr_io.h"
#include "shared/qlog/qlog.h"

namespace volfmt {
namespace {

constexpr std::uint64_t kWuqFileSystemType = 0x77757100;

// The record's cursors, with its GUID and user fields.
class Reader : public internal::LEReader {
 public:
  using LEReader::LEReader;
  // Reads the 16-byte GUID in guidT's field order, each multi-byte field little-endian.
  guidT Guid() {
    guidT g;
    g.TimeLow = Get<std::uint32_t>();
    g.TimeMid = Get<std::uint16_t>();
    g.TimeHighAndVersion = Get<std::uint16_t>();
    g.ClockSeqHighAndReserved = Get<std::uint8_t>();
    g.ClockSeqLow = Get<std::uint8_t>();
    for (auto& b : g.Nodes) b = Get<std::uint8_t>();
    return g;
  }
  // A user takes 20 bytes: a 4-byte flag, then the GUID.
  userT User() {
    userT u;
    u.Is_aduser = Get<std::uint32_t>();
    u.Id.Guid = Guid();
    return u;
  }
};

class Writer : public internal::LEWriter {
 public:
  using LEWriter::LEWriter;
  // Mirrors Reader::Guid, so an encoded view decodes back to the same fields.
  void Guid(const guidT& g) {
    Put(g.TimeLow);
    Put(g.TimeMid);
    Put(g.TimeHighAndVersion);
    Put(g.ClockSeqHighAndReserved);
    Put(g.ClockSeqLow);
    for (auto b : g.Nodes) Put(b);
  }
  void User(const userT& u) {
    Put(u.Is_aduser);
    Guid(u.Id.Guid);
  }
};

// No bytes at all gives EndOfFile; some but too few (say 100 of 112) gives UnexpectedEOF.
base::Error ShortRecord(std::size_t have) {
  return have == 0 ? base::Error::EndOfFile() : base::Error::UnexpectedEOF();
}

// Word only changes the attribute word's signedness; Get<Word> reads 8 bytes either way, so the
// offsets stay fixed: the word at 16, created at 88, accessed at 104.
template <class Word>
void ReadV1(Reader& r, KbpstatV1<Word>& v) {
  v.Vkx_byteorder = r.Get<std::uint16_t>();
  v.Vkx_version = r.Get<std::uint16_t>();
  v.Vkx_reserved_1 = r.Get<std::uint32_t>();
  v.Vkx_info_mask = r.Get<std::uint64_t>();
  v.Vkx_file_attributes = r.Get<Word>();
  v.Vkx_file_attr_mask = r.Get<std::uint64_t>();
  v.Vkx_zid = r.Get<std::uint64_t>();
  v.Vkx_zid_primary = r.Get<std::uint64_t>();
  v.Vkx_zid_parent = r.Get<std::uint64_t>();
  v.Vkx_volume_id = r.Guid();
  v.Vkx_size_logical = r.Get<std::uint64_t>();
  v.Vkx_size_physical = r.Get<std::uint64_t>();
  v.Vkx_created = r.Get<std::uint64_t>();
  v.Vkx_modified = r.Get<std::uint64_t>();
  v.Vkx_accessed = r.Get<std::uint64_t>();
}

void WriteV1(Writer& w, const yvk_kbpstat_v1& v) {
  w.Put(v.Vkx_byteorder);
  w.Put(v.Vkx_version);
  w.Put(v.Vkx_reserved_1);
  w.Put(v.Vkx_info_mask);
  w.Put(v.Vkx_file_attributes);
  w.Put(v.Vkx_file_attr_mask);
  w.Put(v.Vkx_zid);
  w.Put(v.Vkx_zid_primary);
  w.Put(v.Vkx_zid_parent);
  w.Guid(v.Vkx_volume_id);
  w.Put(v.Vkx_size_logical);
  w.Put(v.Vkx_size_physical);
  w.Put(v.Vkx_created);
  w.Put(v.Vkx_modified);
  w.Put(v.Vkx_accessed);
}

template <class Word>
base::Result<KbpstatV1<Word>> DecodeV1(std::span<const std::uint8_t> data) {
  // Only the length is checked; byte order and version are taken as read.
  if (data.size() < KbpstatV1Size) return base::Fail(ShortRecord(data.size()));
  Reader r(data);
  KbpstatV1<Word> v;
  ReadV1(r, v);
  return v;
}

// The record's bytes, read in one call into a buffer that holds any record; its size is asked
// only for a longer one. `get(buf, size)` is one getxattr call of the record; `path` names the
// file in errors.
template <class Get>
base::Result<std::vector<std::uint8_t>> ReadRecordWith(const std::string& path, Get get) {
  // 512 bytes holds a 336-byte record, so the usual case is one call; on ERANGE the size is asked,
  // the buffer made one byte larger and the read repeated, again if the record has grown in
  // between.
  std::vector<std::uint8_t> bytes(512);
  for (;;) {
    ssize_t n = get(bytes.data(), bytes.size());
    if (n >= 0) {
      // Trimmed to what was read, so decoders see the real length.
      bytes.resize(static_cast<std::size_t>(n));
      return bytes;
    }
    if (errno != ERANGE) return base::Fail(base::Error::FromErrno(errno, "getxattr", path));
    ssize_t size = get(nullptr, 0);
    if (size < 0) return base::Fail(base::Error::FromErrno(errno, "getxattr", path));
    bytes.resize(static_cast<std::size_t>(size) + 1);
  }
}

base::Result<std::vector<std::uint8_t>> ReadRecord(const std::string& path) {
  return ReadRecordWith(path, [&](void* buf, std::size_t size) { return getxattr(path.c_str(), KbpstatXattr, buf, size); });
}

base::Result<std::vector<std::uint8_t>> ReadRecord(int fd, const std::string& path) {
  return ReadRecordWith(path, [&](void* buf, std::size_t size) { return fgetxattr(fd, KbpstatXattr, buf, size); });
}

// The record of `path`, read on `fd` when that is open (>= 0), else by the path.
base::Result<std::vector<std::uint8_t>> ReadRecordOf(int fd, const std::string& path) {
  return fd >= 0 ? ReadRecord(fd, path) : ReadRecord(path);
}

// Writes the record of `path`, on `fd` when that is open (>= 0), else by the path.
base::Error WriteRecordOf(int fd, const std::string& path, const void* data, std::size_t size, int flags) {
  // Callers pass 0 (create or replace) or XATTR_REPLACE.
  const int rc = fd >= 0 ? fsetxattr(fd, KbpstatXattr, data, size, flags)
                         : setxattr(path.c_str(), KbpstatXattr, data, size, flags);
  if (rc != 0) return base::Error::FromErrno(errno, "setxattr", path);
  return {};
}

// The 112-byte read-modify-write shared by SetMigrateBit, SetHiddenBit and
// ReSetImmediatePurgeProperty: `bit` set or cleared, the attribute mask set to `bit`. With
// `fd` open (>= 0) the record is read and written on it.
base::Error ChangeAttributeBit(int fd, const std::string& path, std::uint64_t bit, bool set) {
  // Example for SetMigrateBit(path, true) on a word of 0x1: the word becomes 0x400001, the mask
  // 0x400000, the info mask gains 0x1, and only the 112-byte view is written back.
  const auto raw = ReadRecordOf(fd, path);
  if (!raw) {
    qlog::Errorf("Could not get size of xattr velmark.kbpstat from file %s, error = %s\n", path, raw.error());
    return raw.error();
  }
  auto view = DecodeKbpstatV1(*raw);
  if (!view) {
    qlog::Errorf("Binary read failed while setting Migrate bit for file %s, error = %s\n", path, view.error());
    return view.error();
  }
  view->Vkx_info_mask |= KbpstatInfoAttributes;
  view->Vkx_file_attr_mask = bit;
  // Bits are changed on the unsigned word and stored back into the signed field.
  auto word = static_cast<std::uint64_t>(view->Vkx_file_attributes);
  word = set ? (word | bit) : (word & ~bit);
  view->Vkx_file_attributes = static_cast<std::int64_t>(word);
  // Byte order and version are rewritten as 0xFEFF and 1 whatever the read record held.
  view->Vkx_byteorder = 0xFEFF;
  view->Vkx_version = 1;
  auto bytes = EncodeKbpstatV1(*view);
  // Flags 0: the write creates the record or replaces it.
  if (base::Error err = WriteRecordOf(fd, path, bytes.data(), bytes.size(), 0)) {
    qlog::Errorf("Could not set velmark.kbpstat attribute for file %s, error = %s\n", path, err);
    return err;
  }
  return {};
}

// The whole record as the low-level writer sends it.
std::array<std::uint8_t, KbpstatRecordSize> LowLevelRecord(std::int32_t a) {
  // Bytes past the first 32 stay zero. With a word, the info mask is 0x1, the word is
  // zero-extended (0x400001 becomes 0x0000000000400001) and the mask covers all 32 low bits; with
  // kNoAttributeWord only the 8-byte header is written and the info mask stays 0.
  std::array<std::uint8_t, KbpstatRecordSize> rec{};
  Writer w(rec.data());
  w.Put(std::uint16_t{0xFEFF});
  w.Put(std::uint16_t{1});
  w.Put(std::uint32_t{0});
  if (a != kNoAttributeWord) {
    w.Put(std::uint64_t{KbpstatInfoAttributes});
    w.Put(static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)));
    w.Put(std::uint64_t{0x00000000FFFFFFFF});
  }
  return rec;
}

}  // namespace

base::Result<yvk_kbpstat_v1> DecodeKbpstatV1(std::span<const std::uint8_t> data) {
  return DecodeV1<std::int64_t>(data);
}

base::Result<Yvk_kbpstat_v1> DecodeYvkKbpstatV1(std::span<const std::uint8_t> data) {
  return DecodeV1<std::uint64_t>(data);
}

base::Result<yvk_kbpstat_v2> DecodeKbpstatV2(std::span<const std::uint8_t> data) {
  if (data.size() < KbpstatV2Size) return base::Fail(ShortRecord(data.size()));
  Reader r(data);
  yvk_kbpstat_v2 v;
  // The cast lets ReadV1 fill the inherited first 112 bytes; the v2 fields follow from offset 112.
  ReadV1(r, static_cast<yvk_kbpstat_v1&>(v));
  v.Vkx_time_metadata_modified = r.Get<std::uint64_t>();
  v.Vkx_id_owner = r.User();
  v.Vkx_id_modifier = r.User();
  v.Vkx_id_metadata_modifier = r.User();
  return v;
}

std::array<std::uint8_t, KbpstatV1Size> EncodeKbpstatV1(const yvk_kbpstat_v1& v) {
  std::array<std::uint8_t, KbpstatV1Size> out{};
  Writer w(out.data());
  WriteV1(w, v);
  return out;
}

std::array<std::uint8_t, KbpstatV2Size> EncodeKbpstatV2(const yvk_kbpstat_v2& v) {
  std::array<std::uint8_t, KbpstatV2Size> out{};
  Writer w(out.data());
  // v binds to its yvk_kbpstat_v1 base, so the v2 fields follow at offset 112.
  WriteV1(w, v);
  w.Put(v.Vkx_time_metadata_modified);
  w.User(v.Vkx_id_owner);
  w.User(v.Vkx_id_modifier);
  w.User(v.Vkx_id_metadata_modifier);
  return out;
}

base::Error SetMigrateBit(const std::string& path, bool set) {
  return ChangeAttributeBit(-1, path, KbpstatAttributeBits::Migrated, set);
}

base::Error SetMigrateBit(int fd, const std::string& path, bool set) {
  return ChangeAttributeBit(fd, path, KbpstatAttributeBits::Migrated, set);
}

base::Error SetHiddenBit(const std::string& path, bool set) {
  return ChangeAttributeBit(-1, path, KbpstatAttributeBits::Hidden, set);
}

base::Error ReSetImmediatePurgeProperty(const std::string& path) {
  return ChangeAttributeBit(-1, path, KbpstatAttributeBits::ImmediatePurge, false);
}

base::Error RestoreReadOnlyBits(int fd, const std::string& path, std::uint32_t attribute_word) {
  // Example: attribute_word 0x20001 gives bits 0x20001, and nothing is written if the file's
  // current word already has both.
  const std::uint64_t bits = attribute_word & KbpstatAttributeBits::ReadOnlyBits;
  if (attribute_word == 0xFFFFFFFF || bits == 0) return {};
  // The current word comes from the descriptor when open, else the path; kNoAttributeWord means it
  // could not be read, and the bits are then written anyway.
  const std::int32_t now = fd >= 0 ? ReadKbpstatWord(fd).word : GetExtendedAttributeValue(path.c_str());
  if (now != kNoAttributeWord && (static_cast<std::uint32_t>(now) & bits) == bits) return {};
  base::Error err = ChangeAttributeBit(fd, path, bits, true);
  if (err) qlog::Errorf("Could not restore the read-only bits of file %s, error = %v", path, err);
  return err;
}

base::Result<bool> IsHiddenBitSet(const std::string& path) {
  const auto raw = ReadRecord(path);
  if (!raw) {
    qlog::Errorf("Could not get size of xattr velmark.kbpstat from file %s, error = %s\n", path, raw.error());
    return base::Fail(raw.error());
  }
  auto view = DecodeKbpstatV1(*raw);
  if (!view) {
    qlog::Errorf("Binary read failed while setting Migrate bit for file %s, error = %s\n", path, view.error());
    return base::Fail(view.error());
  }
  // Only the first 112 bytes are needed, so any record at least that long answers.
  return (static_cast<std::uint64_t>(view->Vkx_file_attributes) & KbpstatAttributeBits::Hidden) != 0;
}

base::Result<std::uint64_t> GetCreateTime(const std::string& path) {
  const auto raw = ReadRecord(path);
  if (!raw) {
    qlog::Errorf("IsPathMatchingMigrationCriteria: Could not get size of xattr velmark.kbpstat from file %s, error = %v\n",
                 path, raw.error());
    return base::Fail(raw.error());
  }
  // Decoded as v2, so a record shorter than 180 bytes fails even though the creation time lies at
  // offset 88.
  auto view = DecodeKbpstatV2(*raw);
  if (!view) return base::Fail(view.error());
  return view->Vkx_created;
}

base::Error SetCreateTime(const std::string& path, std::uint64_t created) { return SetCreateTime(-1, path, created); }

base::Error SetCreateTime(int fd, const std::string& path, std::uint64_t created) {
  const auto raw = ReadRecordOf(fd, path);
  if (!raw) {
    qlog::Errorf("IsPathMatchingMigrationCriteria: Could not get size of xattr velmark.kbpstat from file %s, error = %v\n",
                 path, raw.error());
    return raw.error();
  }
  auto view = DecodeKbpstatV2(*raw);
  if (!view) return view.error();
  // The info mask gains KbpstatInfoTimes (0x2) beside whatever it held.
  view->Vkx_info_mask |= KbpstatInfoTimes;
  view->Vkx_created = created;
  view->Vkx_byteorder = 0xFEFF;
  view->Vkx_version = 1;
  auto bytes = EncodeKbpstatV2(*view);
  // XATTR_REPLACE only overwrites an existing record, which the read above has just found; 180
  // bytes are sent.
  if (base::Error err = WriteRecordOf(fd, path, bytes.data(), bytes.size(), XATTR_REPLACE)) {
    qlog::Errorf("Could not set velmark.kbpstat attribute for file %s, error = %s\n", path, err);
    return err;
  }
  return {};
}

std::int32_t GetExtendedAttributeValue(const char* path) {
  std::array<std::uint8_t, KbpstatRecordSize> rec{};
  ssize_t n = getxattr(path, KbpstatXattr, rec.data(), rec.size());
  // Any length but 336, including a failed call (-1), gives kNoAttributeWord; a longer record
  // fails with ERANGE since the buffer holds exactly 336.
  if (n != static_cast<ssize_t>(KbpstatRecordSize)) return kNoAttributeWord;
  Reader r(rec);
  (void)r.Get<std::uint16_t>();
  // Only version 2 is accepted; the byte order and reserved fields are skipped unchecked.
  if (r.Get<std::uint16_t>() != 2) return kNoAttributeWord;
  (void)r.Get<std::uint32_t>();
  (void)r.Get<std::uint64_t>();
  // The low 32 bits of the 8-byte word at offset 16: 0x0000000100400001 gives 0x00400001.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Get<std::uint64_t>()));
}

KbpstatWord ReadKbpstatWord(int fd) {
  std::array<std::uint8_t, 512> rec{};
  const ssize_t n = fgetxattr(fd, KbpstatXattr, rec.data(), rec.size());
  // A failed read, including a record over 512 bytes, gives the defaults: word -1 and created 0.
  if (n < 0) return KbpstatWord{};
  return KbpstatWordOf(std::span<const std::uint8_t>(rec.data(), static_cast<std::size_t>(n)));
}

KbpstatWord KbpstatWordOf(std::span<const std::uint8_t> rec) {
  KbpstatWord out;
  // The creation time needs 180 bytes; the word needs exactly 336 and version 2, so a 180-byte
  // record yields a creation time but no word.
  if (auto v2 = DecodeKbpstatV2(rec)) out.created = v2->Vkx_created;
  if (rec.size() != KbpstatRecordSize) return out;
  Reader r(rec);
  (void)r.Get<std::uint16_t>();
  if (r.Get<std::uint16_t>() != 2) return out;
  (void)r.Get<std::uint32_t>();
  (void)r.Get<std::uint64_t>();
  out.word = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Get<std::uint64_t>()));
  return out;
}

base::Error WriteKbpstat(int fd, const std::string& path, const KbpstatFields& f) {
  // Every field not set below stays zero, including ids, sizes and the v2 users.
  yvk_kbpstat_v2 v;
  v.Vkx_byteorder = 0xFEFF;
  v.Vkx_version = 1;
  // Example: attr_mask 0x400000 with times gives info mask 0x3; attr_mask 0 without times gives 0,
  // a record that carries neither.
  v.Vkx_info_mask = (f.attr_mask != 0 ? KbpstatInfoAttributes : 0) | (f.times ? KbpstatInfoTimes : 0);
  v.Vkx_file_attributes = static_cast<std::int64_t>(f.attributes);
  v.Vkx_file_attr_mask = f.attr_mask;
  if (f.times) {
    v.Vkx_created = f.created;
    v.Vkx_modified = f.modified;
    v.Vkx_accessed = f.accessed;
  }
  const auto bytes = EncodeKbpstatV2(v);
  if (base::Error err = WriteRecordOf(fd, path, bytes.data(), bytes.size(), 0)) {
    qlog::Errorf("Could not set velmark.kbpstat attribute for file %s, error = %s\n", path, err);
    return err;
  }
  return {};
}

base::Error setStatXattr(const char* path, std::int32_t a) {
  auto rec = LowLevelRecord(a);
  // Replace first; ENODATA means the file has no record yet, so it is created; any other errno, or
  // a failed create, is returned.
  if (setxattr(path, KbpstatXattr, rec.data(), rec.size(), XATTR_REPLACE) == 0) return {};
  if (errno != ENODATA) return base::Error::FromErrno(errno, "setxattr", path);
  if (setxattr(path, KbpstatXattr, rec.data(), rec.size(), XATTR_CREATE) == 0) return {};
  return base::Error::FromErrno(errno, "setxattr", path);
}

base::Error setStatXattr(int fd, std::int32_t a) {
  auto rec = LowLevelRecord(a);
  if (fsetxattr(fd, KbpstatXattr, rec.data(), rec.size(), XATTR_REPLACE) == 0) return {};
  // No path is known here, so the error names the attribute instead.
  if (errno != ENODATA) return base::Error::FromErrno(errno, "fsetxattr", KbpstatXattr);
  if (fsetxattr(fd, KbpstatXattr, rec.data(), rec.size(), XATTR_CREATE) == 0) return {};
  return base::Error::FromErrno(errno, "fsetxattr", KbpstatXattr);
}

namespace {

// Clears 0x1, 0x20000 and 0x40000, so 0x420001 becomes 0x400000; kNoAttributeWord passes through
// and the writer sends a record without attributes.
std::int32_t WithoutReadOnlyBits(std::int32_t a) {
  if (a == kNoAttributeWord) return a;
  auto word = static_cast<std::uint32_t>(a);
  word &= ~static_cast<std::uint32_t>(KbpstatAttributeBits::ReadOnlyBits);
  return static_cast<std::int32_t>(word);
}

}  // namespace

base::Error RemoveReadOnlyProperty(const char* path, std::int32_t a) { return setStatXattr(path, WithoutReadOnlyBits(a)); }

base::Error RemoveReadOnlyProperty(int fd, std::int32_t a) { return setStatXattr(fd, WithoutReadOnlyBits(a)); }

base::Error RemoveStubFile(const std::string& stub_path) {
  if (::unlink(stub_path.c_str()) == 0) return {};
  int e = errno;
  // Only a permission refusal is retried, and only when the word can be read and cleared;
  // otherwise the first unlink's errno is returned.
  if (e == EPERM || e == EACCES) {
    const std::int32_t word = GetExtendedAttributeValue(stub_path.c_str());
    // A nil error from RemoveReadOnlyProperty means the clear worked, so only then is the unlink
    // tried again.
    if (word != kNoAttributeWord && !RemoveReadOnlyProperty(stub_path.c_str(), word)) {
      if (::unlink(stub_path.c_str()) == 0) return {};
      e = errno;
    }
  }
  return ErrnoError(e);
}

base::Error SetImmediatePurgeProperty(const char* path, std::int32_t a) {
  // 0x10000 is ORed in only when a word was given; kNoAttributeWord still writes a record without
  // attributes.
  if (a != kNoAttributeWord) a = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) | KbpstatAttributeBits::ImmediatePurge);
  return setStatXattr(path, a);
}

base::Error CheckIfWUQFileSystemPath(const char* path) {
  struct statfs st {};
  if (statfs(path, &st) != 0) return base::Error::FromErrno(errno, "statfs", path);
  if (static_cast<std::uint64_t>(st.f_type) == kWuqFileSystemType) return {};
  return base::Error::New(std::string(path) + " is not on the volume file system");
}

}  // namespace volfmt

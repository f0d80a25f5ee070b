// The .cbvsig records of files and directories: byte layout, the writer's refusals, the
// read-only retry, and the id readers, on wuqfs.
#include "clients/jex/agents/platform/volfmt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/migration/migration_env.h"

namespace agents {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0x0A becomes "0a" and a
// 180-byte record becomes 360 characters that can be compared with the golden text.
std::string Hex(std::string_view bytes) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Turns canonical UUID text into a UUID for the fixed ids that the tests use.
shared::UUID U(std::string_view text) { return *shared::UUID::ParseCanonical(text); }

using migtest::GetX;

TEST(CbvSigLayout, ThreeChunkRecordMatchesGoldenBytes) {
  CbvSig sig;
  sig.FileId = U("00112233-4455-6677-8899-aabbccddeeff");
  sig.ModifiedTime = 0x0102030405060708;
  // Gives modifier byte i the value 0xA0 + i % 16, so byte 17 is 0xA1; the golden text below
  // spells the same pattern as "a" followed by one hex digit.
  for (std::size_t i = 0; i < sig.ModifierID.size(); ++i) sig.ModifierID[i] = static_cast<std::uint8_t>(0xA0 + i % 16);
  // The blob carries the record's own file id, which is why the golden bytes repeat the file id
  // after the two sizes.
  sig.Blob = {.ChunkSize = 1024, .FileSize = 2049, .FileID = sig.FileId, .Version = 1};
  sig.ChunkIds = {U("10000000-0000-0000-0000-000000000001"), U("20000000-0000-0000-0000-000000000002"),
                  U("30000000-0000-0000-0000-000000000003")};
  const std::string bytes = EncodeCbvSig(sig);
  // 16 (file id) + 8 (time) + 72 (modifier) + 8 + 8 + 16 + 4 (blob) give a fixed part of 132
  // bytes, and three 16-byte chunk ids add 48, making 180.
  ASSERT_EQ(bytes.size(), 180u);
  std::string modifier;
  for (int i = 0; i < 72; ++i) modifier += "abcdefghijklmnop"[0], modifier.back() = "0123456789abcdef"[i % 16];
  std::string golden =
      "00112233445566778899aabbccddeeff"  // file id
      "0807060504030201";                 // modification time, little-endian
  for (int i = 0; i < 72; ++i) golden += std::string("a") + "0123456789abcdef"[i % 16];
  golden +=
      "0004000000000000"                  // chunk size 1024
      "0108000000000000"                  // file size 2049
      "00112233445566778899aabbccddeeff"  // file id again
      "01000000"                          // version 1
      "10000000000000000000000000000001"
      "20000000000000000000000000000002"
      "30000000000000000000000000000003";
  EXPECT_EQ(Hex(bytes), golden);

  // Decoding the encoded bytes must give back a value equal to the input, so the layout
  // round-trips field by field, chunk ids included.
  auto back = DecodeCbvSig(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, sig);
}

// The 132-byte fixed part is the least a record can be, and anything past it must be whole 16-byte
// chunk ids.
TEST(CbvSigLayout, DecodeRefusesShortAndRaggedRecords) {
  // At 131 bytes the fixed part is one byte short.
  std::string bytes(131, '\0');
  auto span = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_FALSE(DecodeCbvSig(span(bytes)));
  // 147 bytes leave 15 bytes after the fixed part, which is not a whole chunk id.
  bytes.resize(132 + 15);
  EXPECT_FALSE(DecodeCbvSig(span(bytes)));
  // Exactly 132 bytes decodes, with an empty chunk list.
  bytes.resize(132);
  ASSERT_TRUE(DecodeCbvSig(span(bytes)));
  EXPECT_TRUE(DecodeCbvSig(span(bytes))->ChunkIds.empty());
}

// ParseCanonical reports the length for text of the wrong length and a format error for text of
// the right length; its output text is always lowercase.
TEST(UuidText, ParsesCanonicalTextAndRefusesOthers) {
  EXPECT_EQ(U("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9").String(), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(shared::UUID::ParseCanonical("").error().Text(), "invalid UUID length: 0");
  EXPECT_EQ(shared::UUID::ParseCanonical("0a1b2c3d4e5f60718293a4b5c6d7e8f9").error().Text(), "invalid UUID length: 32");
  EXPECT_EQ(shared::UUID::ParseCanonical("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fz").error().Text(), "invalid UUID format");
  EXPECT_EQ(shared::UUID::ParseCanonical("0a1b2c3d04e5f-6071-8293-a4b5c6d7e8f9").error().Text(), "invalid UUID format");
  // Every refusal is a malformed input to its caller, whatever its text.
  for (const char* text : {"", "0a1b2c3d4e5f60718293a4b5c6d7e8f9", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fz",
                           "0a1b2c3d04e5f-6071-8293-a4b5c6d7e8f9"})
    EXPECT_TRUE(shared::UUID::ParseCanonical(text).error().Is(base::ErrorCode::kInvalidInput)) << text;
  // Parse is the lenient reader, yet it still refuses a misspelled prefix, an unclosed brace, a
  // non-hex digit and a short string.
  for (const char* text : {"urn:uuud:0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                           "0a1b2c3d4e5f60718293a4b5c6d7e8fg", "0a1b"})
    EXPECT_TRUE(shared::UUID::Parse(text).error().Is(base::ErrorCode::kInvalidInput)) << text;
  // A case-insensitive URN prefix and uppercase digits are accepted and print in canonical
  // lowercase.
  EXPECT_EQ(shared::UUID::Parse("URN:UUID:0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9")->String(),
            "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
}

// Each test gets a fresh environment with no simulator started, so xattrs and injected failures do
// not carry over between tests.
class CbvSigOnVolume : public ::testing::Test {
 protected:
  void SetUp() override { env_ = migtest::Env::Start({.with_sim = false}); }
  std::unique_ptr<migtest::Env> env_;
  const std::string id_ = "6f1c1a2e-0d3b-4c55-9a77-1e2f3a4b5c6d";
  // FileID is left empty here, yet WritesTimeAndModifierFromMetadata2 expects the written blob to
  // carry the record's file id, so the writer fills it in from the id text.
  const shared::EABlob blob_{.ChunkSize = 1024, .FileSize = 3000, .FileID = {}, .Version = 1};
};

TEST_F(CbvSigOnVolume, WritesTimeAndModifierFromMetadata2) {
  const std::string f = env_->Write("a.bin", std::string(3000, 'x'));
  // The record's time and modifier are copied from this metadata attribute, so the test overwrites
  // it with a known pattern first.
  std::string md2 = GetX(f, Metadata2Xattr);
  // Bytes 224..296 are read, so the attribute must be at least 296 bytes long.
  ASSERT_GE(md2.size(), 296u);
  // A distinct byte at each offset (i * 7) makes any copy from a wrong offset show up as a
  // mismatch.
  for (std::size_t i = 0; i < md2.size(); ++i) md2[i] = static_cast<char>(i * 7);
  ASSERT_EQ(setxattr(f.c_str(), Metadata2Xattr, md2.data(), md2.size(), 0), 0);

  std::vector<shared::UUID> chunks = {U("10000000-0000-0000-0000-000000000001"), U("20000000-0000-0000-0000-000000000002"),
                              U("30000000-0000-0000-0000-000000000003")};
  // The result converts to false on success; the word 0 means that no attribute bits are set.
  ASSERT_FALSE(SetFileAttributes(id_, f, chunks, 0, blob_));
  const std::string rec = GetX(f, CbvSigXattr);
  ASSERT_EQ(rec.size(), 180u);
  // Record bytes 16..24 (the time) must equal metadata bytes 48..56.
  EXPECT_EQ(rec.substr(16, 8), md2.substr(48, 8));
  // Record bytes 24..96 (the modifier) must equal metadata bytes 224..296.
  EXPECT_EQ(rec.substr(24, 72), md2.substr(224, 72));
  auto sig = DecodeCbvSig(std::span(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->FileId.String(), id_);
  EXPECT_EQ(sig->Blob, (shared::EABlob{.ChunkSize = 1024, .FileSize = 3000, .FileID = sig->FileId, .Version = 1}));
  EXPECT_EQ(sig->ChunkIds, chunks);
  EXPECT_EQ(*GetFileID(f), id_);
}

TEST_F(CbvSigOnVolume, RefusalsWriteNothing) {
  const std::string f = env_->Write("a.bin", "abc");
  const shared::UUID good = U("10000000-0000-0000-0000-000000000001");
  const shared::UUID zero{};
  struct Case {
    std::string file_id;
    std::vector<shared::UUID> chunks;
    std::string error;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", {good}, "Zero UUID"},
      {id_, {}, "Zero Chunks received"},
      {id_, {good, zero}, "Zero UUID for chunks"},
      {"-1", {good}, "invalid UUID length: 2"},
  };
  for (const auto& c : cases) {
    auto err = SetFileAttributes(c.file_id, f, c.chunks, 0, blob_);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(GetX(f, CbvSigXattr), "<none>") << c.error;
  }
}

// By path, and through the file's open descriptor (read-only, as the data step holds it).
TEST_F(CbvSigOnVolume, ReadOnlyFileHasItsBitsClearedAndIsWrittenOnTheSecondTry) {
  for (const bool on_fd : {false, true}) {
    const std::string name = on_fd ? "ro-fd.bin" : "ro.bin";
    const std::string f = env_->Write(name, "abc");
    // Sets bit 0x1 in the file's attribute word, and the word read back is the one handed to the
    // writer.
    ASSERT_FALSE(setStatXattr(f.c_str(), 0x1));
    const std::int32_t word = GetExtendedAttributeValue(f.c_str());
    ASSERT_EQ(word & 0x1, 0x1);
    const int fd = on_fd ? ::open(f.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_EQ(fd >= 0, on_fd);
    // Exactly one .cbvsig write fails with EACCES, so the first try fails, the writer clears the
    // read-only bits and the second try succeeds.
    env_->Control("fail setxattr /VOL1/" + name + " EACCES name=.cbvsig count=1");
    ASSERT_FALSE(SetFileAttributes(id_, f, {U("10000000-0000-0000-0000-000000000001")}, word, blob_, fd)) << on_fd;
    // 148 = the 132-byte fixed part + one 16-byte chunk id.
    EXPECT_EQ(GetX(f, CbvSigXattr).size(), 148u) << on_fd;
    // The cleared bit stays cleared after a write that succeeded.
    EXPECT_EQ(GetExtendedAttributeValue(f.c_str()) & 0x1, 0) << on_fd;
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(CbvSigOnVolume, FailedWritesRemoveTheValue) {
  for (const bool on_fd : {false, true}) {
    const std::string name = on_fd ? "bad-fd.bin" : "bad.bin";
    const std::string f = env_->Write(name, "abc");
    const int fd = on_fd ? ::open(f.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ASSERT_EQ(fd >= 0, on_fd);
    // With no count, every .cbvsig write fails, so no retry can succeed.
    env_->Control("fail setxattr /VOL1/" + name + " EIO name=.cbvsig");
    auto err = SetFileAttributes(id_, f, {U("10000000-0000-0000-0000-000000000001")}, 0, blob_, fd);
    // The error keeps the errno of the failed setxattr.
    EXPECT_EQ(err.Errno(), EIO) << on_fd;
    EXPECT_EQ(GetX(f, CbvSigXattr), "<none>") << on_fd;
    if (fd >= 0) ::close(fd);
  }
}

// A write that fails again after the read-only bits were cleared leaves the file as it was:
// no value, and every bit of its attribute word back, read-only ones included.
TEST_F(CbvSigOnVolume, FailedWriteOfAReadOnlyFileSetsItsBitsBack) {
  // Mixes of bits with and without 0x1, so that the restored word is checked as a whole and not
  // only for the read-only bit.
  const std::uint32_t words[] = {0x1, 0x2 | 0x20000, 0x1 | 0x40000 | 0x800};
  int n = 0;
  for (const std::uint32_t set : words) {
    for (const bool on_fd : {false, true}) {
      SCOPED_TRACE(testing::Message() << std::hex << set << (on_fd ? " on fd" : " by path"));
      // A new file per case, so each one starts from fresh attributes and is matched only by its
      // own failure rule.
      const std::string name = "ro-bad" + std::to_string(n++) + ".bin";
      const std::string f = env_->Write(name, "abc");
      ASSERT_FALSE(setStatXattr(f.c_str(), static_cast<std::int32_t>(set)));
      const std::int32_t word = GetExtendedAttributeValue(f.c_str());
      ASSERT_EQ(static_cast<std::uint32_t>(word) & set, set);
      const int fd = on_fd ? ::open(f.c_str(), O_RDONLY | O_CLOEXEC) : -1;
      ASSERT_EQ(fd >= 0, on_fd);
      env_->Control("fail setxattr /VOL1/" + name + " EACCES name=.cbvsig");
      auto err = SetFileAttributes(id_, f, {U("10000000-0000-0000-0000-000000000001")},
                                   static_cast<std::uint32_t>(word), blob_, fd);
      EXPECT_EQ(err.Errno(), EACCES);
      EXPECT_EQ(GetX(f, CbvSigXattr), "<none>");
      // The whole attribute word must come back, bits unrelated to read-only included.
      EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), word);
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST_F(CbvSigOnVolume, GetFileIDReadsTheFirstSixteenBytesOfLongEnoughRecords) {
  const std::string f = env_->Write("id.bin", "abc");
  // 20 bytes are too short to yield an id: the read succeeds but returns empty text.
  std::string rec(20, '\x11');
  ASSERT_EQ(setxattr(f.c_str(), CbvSigXattr, rec.data(), rec.size(), 0), 0);
  auto id = GetFileID(f);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  // The first 16 bytes stay 0x11, so the id read from the 24-byte record is all ones digits.
  rec.resize(24, '\x22');
  ASSERT_EQ(setxattr(f.c_str(), CbvSigXattr, rec.data(), rec.size(), 0), 0);
  EXPECT_EQ(*GetFileID(f), "11111111-1111-1111-1111-111111111111");
  // A file that has no record gives an error, not empty text.
  EXPECT_FALSE(GetFileID(env_->Write("none.bin", "x")));
}

TEST_F(CbvSigOnVolume, DirectorySignatureIsCompactJsonAndReadsBack) {
  const std::string d = env_->P("dir");
  std::filesystem::create_directories(d);
  // Directories get a compact JSON text record holding only the file id, not the binary layout.
  const std::string text = EncodeDirCbvSig(id_);
  EXPECT_EQ(text, "{\"fileid\":\"" + id_ + "\"}");
  ASSERT_EQ(setxattr(d.c_str(), CbvSigXattr, text.data(), text.size(), 0), 0);
  EXPECT_EQ(*GetFileIdFromCbvsig(d), id_);

  const std::string other = R"({"x":1})";
  ASSERT_EQ(setxattr(d.c_str(), CbvSigXattr, other.data(), other.size(), 0), 0);
  // Valid JSON that has no fileid key reads as empty text rather than as an error.
  EXPECT_EQ(*GetFileIdFromCbvsig(d), "");

  // A 148-byte binary record on a directory is not JSON, so reading the id fails.
  const std::string binary = std::string("\x6f\x1c\x1a", 3) + std::string(145, '\0');
  ASSERT_EQ(setxattr(d.c_str(), CbvSigXattr, binary.data(), binary.size(), 0), 0);
  EXPECT_FALSE(GetFileIdFromCbvsig(d));
}

}  // namespace
}  // namespace agents

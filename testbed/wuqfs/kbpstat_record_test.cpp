/*
 * Checks the record helpers by their bytes. The built kbpstat record is checked at its field
 * offsets, and the written-record parser against a table of sizes, marks and versions. Masked
 * attribute merging and the generated metadata2 record are checked as well.
 */
#include "kbpstat_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace wuqfs {
namespace {

std::uint64_t At64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64 is little-endian, as the record
  return v;
}

TEST(KbpstatRecord, BuildsVersionTwoRecordWithFieldsAtTheirOffsets) {
  FileFacts f;
  f.attributes = 0x400002;
  f.zid = 77;
  f.zid_parent = 5;
  f.size_logical = 1 << 30;
  f.size_physical = 4096;
  f.created = 1000;
  f.modified = 2000;
  f.accessed = 3000;
  auto r = BuildKbpstat(f);
  // Put16 of 0xFEFF stores the low byte first, so byte 0 is 0xFF and byte 1 is 0xFE.
  EXPECT_EQ(r[0], 0xFF);
  EXPECT_EQ(r[1], 0xFE);
  EXPECT_EQ(r[2], 2);
  EXPECT_EQ(At64(&r[16]), 0x400002u);
  EXPECT_EQ(At64(&r[32]), 77u);
  EXPECT_EQ(At64(&r[48]), 5u);
  EXPECT_EQ(At64(&r[72]), 1u << 30);
  EXPECT_EQ(At64(&r[80]), 4096u);
  EXPECT_EQ(At64(&r[88]), 1000u);
  EXPECT_EQ(At64(&r[96]), 2000u);
  EXPECT_EQ(At64(&r[104]), 3000u);
}

TEST(KbpstatRecord, AcceptsOnlyWholeViewsWithByteOrderMarkAndKnownVersion) {
  struct Case {
    std::size_t size;
    std::uint8_t b0, b1, version;
    bool ok;
  } cases[] = {
      {112, 0xFF, 0xFE, 1, true},  {180, 0xFF, 0xFE, 1, true},  {336, 0xFF, 0xFE, 2, true},
      {100, 0xFF, 0xFE, 1, false}, {200, 0xFF, 0xFE, 1, false}, {112, 0xFE, 0xFF, 1, false},
      {112, 0xFF, 0xFE, 3, false}, {0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> d(c.size);
    // A zero-size case writes no header bytes and is rejected on its size alone.
    if (c.size >= 4) {
      d[0] = c.b0;
      d[1] = c.b1;
      d[2] = c.version;
    }
    KbpstatWrite w;
    EXPECT_EQ(ParseKbpstatWrite(d, w), c.ok) << "size " << c.size;
  }
}

TEST(KbpstatRecord, MaskedAttributeWriteChangesOnlyMaskedBits) {
  // Only bit 0x400000 is in the mask, so 0x2 keeps its bit and gains the masked one.
  EXPECT_EQ(ApplyAttributes(0x2, 0x400000, 0x400000), 0x400002u);
  EXPECT_EQ(ApplyAttributes(0x400002, 0, 0x400000), 0x2u);
  EXPECT_EQ(ApplyAttributes(0xF0F0, 0x0F0F, 0xFFFFFFFF), 0x0F0Fu);
  // An empty mask leaves the word as it was, whatever the value is.
  EXPECT_EQ(ApplyAttributes(0xF0F0, 0xFFFF, 0), 0xF0F0u);
}

TEST(KbpstatRecord, GeneratedMetadata2CarriesModificationTimeAndModifier) {
  std::string m = BuildMetadata2(123456789, 42);
  ASSERT_GE(m.size(), 296u);
  EXPECT_EQ(At64(reinterpret_cast<const std::uint8_t*>(m.data()) + 48), 123456789u);
  // Only the lowest byte of each four-byte field is checked; 1 and 42 fit in it.
  EXPECT_EQ(m[224], 1);
  EXPECT_EQ(m[228], 42);
}

}  // namespace
}  // namespace wuqfs

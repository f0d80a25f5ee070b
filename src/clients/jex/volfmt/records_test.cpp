// The records' layouts, byte for byte, and how a short record fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/jex/volfmt/attrib.h"
#include "clients/jex/volfmt/cbvsig.h"

namespace volfmt {
namespace {

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

guidT Guid(std::uint8_t b) {
  guidT g;
  g.TimeLow = 0x10111213u + b;
  g.TimeMid = static_cast<std::uint16_t>(0x1415 + b);
  g.TimeHighAndVersion = static_cast<std::uint16_t>(0x1617 + b);
  g.ClockSeqHighAndReserved = static_cast<std::uint8_t>(0x18 + b);
  g.ClockSeqLow = static_cast<std::uint8_t>(0x19 + b);
  for (std::size_t i = 0; i < g.Nodes.size(); ++i) g.Nodes[i] = static_cast<std::uint8_t>(0x1a + b + i);
  return g;
}

// Every field of the 180-byte view at its place, least significant byte first (the bytes were
// worked out apart from this code, field by field).
TEST(KbpstatLayout, VersionTwoViewMatchesGoldenBytes) {
  yvk_kbpstat_v2 v;
  v.Vkx_byteorder = 0xFEFF;
  v.Vkx_version = 2;
  v.Vkx_reserved_1 = 0x01020304;
  v.Vkx_info_mask = 0x0102030405060708;
  v.Vkx_file_attributes = -2;
  v.Vkx_file_attr_mask = 0x1112131415161718;
  v.Vkx_zid = 21;
  v.Vkx_zid_primary = 22;
  v.Vkx_zid_parent = 23;
  v.Vkx_volume_id = Guid(0);
  v.Vkx_size_logical = 31;
  v.Vkx_size_physical = 32;
  v.Vkx_created = 33;
  v.Vkx_modified = 34;
  v.Vkx_accessed = 35;
  v.Vkx_time_metadata_modified = 41;
  v.Vkx_id_owner = {1, {Guid(0x20)}};
  v.Vkx_id_modifier = {0, {Guid(0x40)}};
  v.Vkx_id_metadata_modifier = {1, {Guid(0x60)}};
  const std::string want =
      "fffe0200040302010807060504030201feffffffffffffff1817161514131211150000000000000016000000000000001700000000000000"
      "131211101514171618191a1b1c1d1e1f1f000000000000002000000000000000210000000000000022000000000000002300000000000000"
      "290000000000000001000000331211103514371638393a3b3c3d3e3f00000000531211105514571658595a5b5c5d5e5f01000000731211"
      "107514771678797a7b7c7d7e7f";
  const auto bytes = EncodeKbpstatV2(v);
  EXPECT_EQ(Hex(bytes), want);
  // The first 112 bytes are the version-one view.
  const auto v1 = EncodeKbpstatV1(v);
  EXPECT_EQ(Hex(v1), want.substr(0, 2 * KbpstatV1Size));

  const auto back = DecodeKbpstatV2(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Hex(EncodeKbpstatV2(*back)), want);
  const auto unsigned_word = DecodeYvkKbpstatV1(bytes);
  ASSERT_TRUE(unsigned_word);
  EXPECT_EQ(unsigned_word->Vkx_file_attributes, 0xFFFFFFFFFFFFFFFEu);
}

// A record that ends before its view does fails as the decoding of the records always read:
// no bytes at all is the end of the input, fewer than the view inside it; a caller tells the
// two apart by the error's code.
TEST(RecordDecoding, AShortRecordIsTheEndOfInputOrAnUnexpectedEnd) {
  struct Case {
    const char* name;
    std::size_t size;
    base::Error (*decode)(std::span<const std::uint8_t>);
    base::ErrorCode want;
  };
  auto v1 = [](std::span<const std::uint8_t> d) { auto r = DecodeKbpstatV1(d); return r ? base::Error() : r.error(); };
  auto yvk = [](std::span<const std::uint8_t> d) { auto r = DecodeYvkKbpstatV1(d); return r ? base::Error() : r.error(); };
  auto v2 = [](std::span<const std::uint8_t> d) { auto r = DecodeKbpstatV2(d); return r ? base::Error() : r.error(); };
  auto sig = [](std::span<const std::uint8_t> d) { auto r = DecodeCbvSig(d); return r ? base::Error() : r.error(); };
  const Case cases[] = {
      {"v1 empty", 0, v1, base::ErrorCode::kEOF},
      {"v1 one byte", 1, v1, base::ErrorCode::kUnexpectedEOF},
      {"v1 one short", KbpstatV1Size - 1, v1, base::ErrorCode::kUnexpectedEOF},
      {"v1 whole", KbpstatV1Size, v1, base::ErrorCode::kNone},
      {"unsigned v1 empty", 0, yvk, base::ErrorCode::kEOF},
      {"unsigned v1 one short", KbpstatV1Size - 1, yvk, base::ErrorCode::kUnexpectedEOF},
      {"v2 empty", 0, v2, base::ErrorCode::kEOF},
      {"v2 a v1 view only", KbpstatV1Size, v2, base::ErrorCode::kUnexpectedEOF},
      {"v2 whole", KbpstatV2Size, v2, base::ErrorCode::kNone},
      {"cbvsig empty", 0, sig, base::ErrorCode::kEOF},
      {"cbvsig short header", CbvSigHeaderSize - 1, sig, base::ErrorCode::kUnexpectedEOF},
      {"cbvsig partial chunk id", CbvSigHeaderSize + 15, sig, base::ErrorCode::kUnexpectedEOF},
      {"cbvsig one chunk id", CbvSigHeaderSize + 16, sig, base::ErrorCode::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> data(c.size, 0);
    const base::Error err = c.decode(data);
    EXPECT_EQ(err.Code(), c.want) << err.Text();
    if (c.want == base::ErrorCode::kEOF) {
      EXPECT_EQ(err.Text(), "EOF");
    } else if (c.want == base::ErrorCode::kUnexpectedEOF) {
      EXPECT_EQ(err.Text(), "unexpected EOF");
    }
  }
}

}  // namespace
}  // namespace volfmt

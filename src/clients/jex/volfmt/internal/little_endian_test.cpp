#include "clients/jex/volfmt/internal/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace volfmt::internal {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

using B = std::vector<std::uint8_t>;

// Each width and signedness the records use, its bytes least significant first, read back at
// an offset (as the records' fields sit) to the same value.
TEST(LittleEndian, EachWidthWritesAndReadsItsGoldenBytes) {
  struct Case {
    const char* name;
    std::string (*put)();
    B want;
    bool (*back)(std::span<const std::uint8_t>, std::size_t at);
  };
  const Case cases[] = {
      {"u8", [] { std::string s; PutLE(s, std::uint8_t{0xA5}); return s; }, B{0xa5},
       [](auto d, auto at) { return GetLE<std::uint8_t>(d, at) == 0xA5; }},
      {"u16 byte order mark", [] { std::string s; PutLE(s, std::uint16_t{0xFEFF}); return s; }, B{0xff, 0xfe},
       [](auto d, auto at) { return GetLE<std::uint16_t>(d, at) == 0xFEFF; }},
      {"u32", [] { std::string s; PutLE(s, std::uint32_t{0x01020304}); return s; }, B{0x04, 0x03, 0x02, 0x01},
       [](auto d, auto at) { return GetLE<std::uint32_t>(d, at) == 0x01020304; }},
      {"i32 -2", [] { std::string s; PutLE(s, std::int32_t{-2}); return s; }, B{0xfe, 0xff, 0xff, 0xff},
       [](auto d, auto at) { return GetLE<std::int32_t>(d, at) == -2; }},
      {"u64", [] { std::string s; PutLE(s, std::uint64_t{0x0102030405060708}); return s; }, B{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
       [](auto d, auto at) { return GetLE<std::uint64_t>(d, at) == 0x0102030405060708; }},
      {"i64 minimum", [] { std::string s; PutLE(s, std::int64_t{INT64_MIN}); return s; }, B{0, 0, 0, 0, 0, 0, 0, 0x80},
       [](auto d, auto at) { return GetLE<std::int64_t>(d, at) == INT64_MIN; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.put();
    EXPECT_EQ(Bytes(bytes), c.want);
    // Read back from behind three bytes of something else, and followed by more.
    std::vector<std::uint8_t> buf(3, 0xEE);
    buf.insert(buf.end(), bytes.begin(), bytes.end());
    buf.push_back(0xEE);
    EXPECT_TRUE(c.back(buf, 3));
  }
}

// A cursor reads and writes fields one after another with no padding between them.
TEST(LittleEndian, CursorsPackFieldsWithoutPadding) {
  std::array<std::uint8_t, 15> out{};
  LEWriter w(out.data());
  w.Put(std::uint16_t{0xFEFF});
  w.Put(std::uint8_t{7});
  w.Put(std::int32_t{-1});
  w.Put(std::uint64_t{0x1122334455667788});
  EXPECT_EQ(w.Size(), 15u);
  EXPECT_EQ(B(out.begin(), out.end()),
            (B{0xff, 0xfe, 0x07, 0xff, 0xff, 0xff, 0xff, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  LEReader r(out);
  EXPECT_EQ(r.Get<std::uint16_t>(), 0xFEFF);
  EXPECT_EQ(r.Get<std::uint8_t>(), 7);
  EXPECT_EQ(r.Get<std::int32_t>(), -1);
  EXPECT_EQ(r.Get<std::uint64_t>(), 0x1122334455667788u);
  EXPECT_EQ(r.Pos(), 15u);
}

}  // namespace
}  // namespace volfmt::internal

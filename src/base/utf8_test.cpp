/*
 * Table checks of DecodeRune over valid sequences of each length and each kind of rejected start,
 * plus whole-string checks of AppendRune and ValidUtf8.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndRejectsEachBadByteAlone) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xEF\xBF\xBD", kRuneError, 3},  // U+FFFD written out is valid
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xC0\xAF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong
      {"\xF0\x80\x80\xAF", kRuneError, 1},  // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x80", kRuneError, 1},          // truncated
      {"\xC3(", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodesRunesAndReplacesOnesUtf8CannotHold) {
  std::string out;
  // 0xD800 and 0x110000 each come out as EF BF BD.
  for (char32_t r : {char32_t('a'), char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0xD800),
                     char32_t(0x110000)}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8Test, ValidUtf8ReplacesOnlyTheBadBytes) {
  // E2 80 followed by z fails on the third byte, so E2 and then the stray 80 each become EF BF BD.
  // The whole C3 A9 and the bytes a and z are copied.
  EXPECT_EQ(ValidUtf8("a\xFF\xC3\xA9\xE2\x80z"), "a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(ValidUtf8("plain"), "plain");
}

}  // namespace
}  // namespace base

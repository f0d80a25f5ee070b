#include "base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace base {
namespace {

TEST(EqualFoldAscii, FoldsAsciiLettersOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"VOL1", "vol1", true},
      {"Vol_1-X", "vOL_1-x", true},
      {"", "", true},
      {"VOL1", "VOL12", false},
      {"VOL1", "VOL2", false},
      {"@[`{", "`{@[", false},             // the neighbours of the letters are not letters
      {"\xC9T\xC9", "\xE9t\xE9", false},   // Latin-1 letters beyond ASCII stay as they are
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\xA9", false},  // and so do UTF-8 ones
      {"a\0b"s, "A\0c"s, false},          // a NUL byte ends nothing
      {"a\0b"s, "A\0B"s, true},
  };
  // No locale is consulted: a single-byte locale that folds the Latin-1 letters changes nothing.
  const char* latin1 = std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1");
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  if (latin1 != nullptr) std::setlocale(LC_CTYPE, "C");
}

// Every byte: the sixteen digits of either case have their values, nothing else has one (the
// neighbours of the digit and letter ranges included).
TEST(HexDigitValue, OnlyTheSixteenDigitsOfEitherCaseHaveAValue) {
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const auto v = HexDigitValue(c);
    const auto lower_at = digits.find(c), upper_at = upper.find(c);
    if (lower_at != std::string::npos) {
      ASSERT_TRUE(v) << b;
      EXPECT_EQ(*v, lower_at) << b;
    } else if (upper_at != std::string::npos) {
      ASSERT_TRUE(v) << b;
      EXPECT_EQ(*v, 10 + upper_at) << b;
    } else {
      EXPECT_FALSE(v) << b;
    }
  }
}

}  // namespace
}  // namespace base

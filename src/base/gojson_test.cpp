/*
 * Checks that AppendJsonString and AppendJsonBase64 write byte for byte what Go's encoding/json
 * writes, and that both append after existing content instead of replacing it.
 */
#include "base/gojson.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Wraps AppendJsonString so that each case compares a whole fresh result.
std::string Json(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(GoJsonTest, TextsAreEscapedAsGoWritesThem) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b>&\"\\\n\t\x01\xE2\x80\xA8\xff\xC3\xA9", R"("a\u003cb\u003e\u0026\"\\\n\t\u0001\u2028\ufffdé")"},
      {"\r\x1F\x7F", "\"\\r\\u001f\x7F\""},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xF0\x9F\x98\x80\xEF\xBF\xBD", "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\""},  // valid, U+FFFD itself included
      {"\xC0\xAF\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},    // overlong, surrogate: byte by byte
      {"\xE2\x80", R"("\ufffd\ufffd")"},                                     // truncated at the end
      // every printable ASCII byte, in runs between the ones escaped
      {" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F",
       "\" !\\\"#$%\\u0026'()*+,-./0123456789:;\\u003c=\\u003e?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7F\""},
      {"ab\x1F", R"("ab\u001f")"},  // an escape after a run, at the end
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(GoJsonTest, BytesAreWrittenAsGoWritesAByteSlice) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  struct Case {
    std::string_view in, want;
  };
  // These rows cover padding: one leftover byte gives two '=', two give one '=', and whole groups
  // of three give none. E.g. "fooba" is the group "Zm9v" followed by two bytes written as "YmE=".
  const Case cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"fooba", R"("Zm9vYmE=")"},
      {"foobar", R"("Zm9vYmFy")"},
      {std::string_view("\0\xff\xfe", 3), R"("AP/+")"},
      {all, R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==")"},
  };
  for (const auto& c : cases) {
    // Starting from "x:" checks that the quoted text lands after the existing bytes and that
    // resizing the string leaves them intact.
    std::string out = "x:";
    AppendJsonBase64(out, c.in);
    EXPECT_EQ(out, "x:" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

TEST(GoJsonTest, AppendsToWhatIsThere) {
  std::string out = "{\"fdn\":";
  AppendJsonString(out, "x");
  EXPECT_EQ(out, "{\"fdn\":\"x\"");
}

}  // namespace
}  // namespace base

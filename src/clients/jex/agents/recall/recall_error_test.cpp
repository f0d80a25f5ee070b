/*
 * Checks three things: how the error record chooses its text through the Error interface, the
 * exact bytes of the JSON request bodies, and which textual forms UUID::Parse accepts.
 */
#include "clients/jex/agents/recall/recall_error.h"

#include <gtest/gtest.h>

#include "clients/jex/agents/recall/recall_records.h"
#include "clients/jex/shared/uuid.h"

namespace shared {
namespace {

TEST(RecallErrorTest, TextPrefersOwnTextThenFixedTextThenCode) {
  struct Case {
    std::int32_t code;
    const char* text;
    const char* want;
  };
  // 0x10000001 has no fixed text, so it prints in decimal as 268435457. A non-empty own text such
  // as "x" overrides the fixed "Invalid ChunkID".
  const Case cases[] = {
      {0x10000001, "", "Error: 268435457"},
      {0x10000005, "", "Invalid ChunkID"},
      {0x10000005, "x", "x"},
      {0x10000000, "", "Error Contacting LMQ"},
      {0x10000002, "", "Error Contacting LMQMOD"},
      {0x10000011, "", "Duplicate Request"},
      {1, "", "Error: 1"},
  };
  for (const auto& c : cases) {
    const ErrorT e(c.code, c.text);
    const Error& as_interface = e;
    EXPECT_EQ(as_interface.Text(), c.want);
    EXPECT_EQ(as_interface.ErrorCode(), c.code);
    EXPECT_FALSE(as_interface.Success());
  }
  // Only code 0 counts as success; every code in the table above, 1 included, reports failure.
  EXPECT_TRUE(ErrorT().Success());
}

TEST(RecallErrorTest, BodiesAreByteExact) {
  const UUID file = *UUID::Parse("0123abcd-4567-89ab-cdef-0123456789AB");
  const UUID chunk = *UUID::Parse("{00000000-0000-0000-0000-000000000001}");
  // Upper-case hex input comes out lower-case. The largest uint64 is printed in full. undotx stays
  // false even when adminrecall is true.
  EXPECT_EQ(LmqDeleteFileReqJSON(file, 18446744073709551615ull, true),
            R"({"fileid":"0123abcd-4567-89ab-cdef-0123456789ab","runid":18446744073709551615,"undotx":false,"adminrecall":true})");
  EXPECT_EQ(LmqDeleteChunkJSON(7, {LmqChunk{chunk}, LmqChunk{file}}),
            R"({"runid":7,"chunkids":[{"chunkid":"00000000-0000-0000-0000-000000000001"},{"chunkid":"0123abcd-4567-89ab-cdef-0123456789ab"}]})");
  // An empty chunk list still produces the key, with an empty array.
  EXPECT_EQ(LmqDeleteChunkJSON(7, {}), R"({"runid":7,"chunkids":[]})");
  EXPECT_EQ(DownloadArgJSON(chunk), R"({"chunkid":"00000000-0000-0000-0000-000000000001"})");
  EXPECT_EQ(ChunkListRequestJSON(file), R"({"fileid":"0123abcd-4567-89ab-cdef-0123456789ab"})");
}

TEST(RecallErrorTest, UuidParsingAcceptsTheUsualFormsOnly) {
  // Hyphenated, bare 32-digit, urn:uuid: and braced forms all parse, in either letter case, to the
  // same canonical text.
  for (const char* good : {"0123abcd-4567-89ab-cdef-0123456789ab", "0123ABCD456789abcdef0123456789ab",
                           "urn:uuid:0123abcd-4567-89ab-cdef-0123456789ab", "{0123abcd-4567-89ab-cdef-0123456789ab}"}) {
    auto id = UUID::Parse(good);
    ASSERT_TRUE(id) << good;
    EXPECT_EQ(id->String(), "0123abcd-4567-89ab-cdef-0123456789ab");
  }
  // Rejected inputs: empty text, one digit short, a wrong separator, a non-hex digit, and
  // parentheses in place of braces.
  for (const char* bad : {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd+4567-89ab-cdef-0123456789ab",
                          "0123abcd-4567-89ab-cdef-0123456789ag", "(0123abcd-4567-89ab-cdef-0123456789ab)"}) {
    EXPECT_FALSE(UUID::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace shared

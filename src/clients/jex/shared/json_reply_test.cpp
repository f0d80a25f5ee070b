/*
 * Checks that the one-call DecodeStringMember gives exactly what the two-step DecodeJsonObject
 * plus JsonStringMember gives, for the "chunkid" member across a table of replies. It also checks
 * that a markup reply keeps its error code.
 */
#include "clients/jex/shared/json_reply.h"

#include <gtest/gtest.h>

namespace shared {
namespace {

// What the two-step reading gives: the member's text, or the error's.
std::string TwoSteps(std::string_view text, std::string_view key) {
  // "chunkinfo" is the record name that appears inside the Go-style type errors expected in the
  // table.
  auto j = DecodeJsonObject(text, "chunkinfo");
  if (!j) return "error: " + j.error().Text();
  auto v = JsonStringMember(*j, key, "chunkinfo");
  return v ? *v : "error: " + v.error().Text();
}

// This path goes through the flat-object scan whenever the reply allows it.
std::string OneStep(std::string_view text, std::string_view key) {
  auto v = DecodeStringMember(text, key, "chunkinfo");
  return v ? *v : "error: " + v.error().Text();
}

TEST(JsonReplyTest, AStringMemberReadsAsTheDecodedObjectGivesIt) {
  struct Case {
    std::string_view text, want;
  };
  // The cases come in three groups: flat objects the scan answers by itself, values that make it
  // hand off to the decoder, and texts that are not exactly one JSON value.
  const Case cases[] = {
      // flat objects of plain texts
      {R"({"chunkid":"0b7c1a52-5f0e-4a43-9d55-6f7d1f0c2e11"})", "0b7c1a52-5f0e-4a43-9d55-6f7d1f0c2e11"},
      {" \t\r\n{ \"a\" : \"1\" , \"chunkid\" :\"x y\"\n}\n ", "x y"},
      {R"({"chunkid":"first","chunkid":"last"})", "last"},
      {R"({"other":"1"})", ""},
      {"{}", ""},
      {"{ }", ""},
      {R"({"ChunkID":"case"})", ""},
      {R"({"chunkid":""})", ""},
      // other members and values: the full decoder's answer
      {R"({"chunkid":"a\"b"})", "a\"b"},
      {R"({"chunkid":"\u00e9"})", "\xC3\xA9"},
      {"{\"chunkid\":\"\xC3\xA9\"}", "\xC3\xA9"},
      {R"({"chunkid":null})", ""},
      {R"({"n":4096,"chunkid":"x"})", "x"},
      {R"({"chunkid":{"a":"b"}})", "error: json: cannot unmarshal object into Go struct field chunkinfo.chunkid of type string"},
      {R"({"chunkid":7})", "error: json: cannot unmarshal number into Go struct field chunkinfo.chunkid of type string"},
      {"null", ""},
      {R"(["chunkid"])", "error: json: cannot unmarshal array into Go value of type chunkinfo"},
      // no JSON, or not all of it
      {"", "error: unexpected end of JSON input"},
      {"<html>", "error: invalid character '<' looking for beginning of value"},
      {R"({"chunkid":"x"} trailing)", "error: invalid JSON in reply: {\"chunkid\":\"x\"} trailing"},
      {R"({"chunkid":"x",})", "error: invalid JSON in reply: {\"chunkid\":\"x\",}"},
      {R"({"chunkid":"x")", "error: invalid JSON in reply: {\"chunkid\":\"x\""},
      {R"({"chunkid":"x)", "error: invalid JSON in reply: {\"chunkid\":\"x"},
      {"{\"chunkid\":\"a\tb\"}", "error: invalid JSON in reply: {\"chunkid\":\"a\tb\"}"},
      {R"({"chunkid" "x"})", "error: invalid JSON in reply: {\"chunkid\" \"x\"}"},
      {R"({"chunkid":"x"}})", "error: invalid JSON in reply: {\"chunkid\":\"x\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both routes are held to the same expected text. A case where the fast path goes wrong fails
    // on OneStep only.
    EXPECT_EQ(TwoSteps(c.text, "chunkid"), c.want);
    EXPECT_EQ(OneStep(c.text, "chunkid"), c.want);
  }
}

TEST(JsonReplyTest, TheMarkupReplyKeepsItsCode) {
  // Only the code is checked here; the table above already covers the exact text.
  auto v = DecodeStringMember("<html><body>bad gateway</body></html>", "fileid", "MetaDataPacket");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(base::ErrorCode::kMarkupReply));
}

}  // namespace
}  // namespace shared

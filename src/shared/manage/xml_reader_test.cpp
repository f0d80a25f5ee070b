/*
 * Tests the XML reader through its public calls. A table of inputs checks the raw inner XML or the
 * error text and code each one gives in either mode. Single tests check the empty-input error, the
 * expected-name check, the decoded tree, character references and the escaping round trip. Every
 * input is a literal or a string that lives through its test, so the views in the results stay
 * valid while they are checked.
 */
#include "shared/manage/xml_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace manage::xml {
namespace {

using ::testing::HasSubstr;

// One row of the table: an empty `error` marks a case that must succeed with `inner`; otherwise
// `inner` is ignored.
struct InnerCase {
  const char* name;
  std::string_view data;
  Mode mode;
  std::string_view inner;  // expected raw inner XML, or
  std::string_view error;  // a part of the expected error
};

TEST(XmlReaderTest, FirstElementGivesItsRawInnerXmlOrTheDecodingError) {
  const InnerCase cases[] = {
      {"entities stay as written", "<r>a&amp;b &lt;x&gt;</r>", Mode::kLenient, "a&amp;b &lt;x&gt;", ""},
      {"nested markup stays in place", "<r><a x='1'>t</a><b/></r>", Mode::kStrict, "<a x='1'>t</a><b/>", ""},
      {"prolog, comments and text before are skipped",
       "junk <?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r ANY>]><!-- c --><r>x</r>", Mode::kStrict, "x", ""},
      {"nothing after the element is read", "<r>x</r><<<garbage", Mode::kStrict, "x", ""},
      {"self-closing element is empty", "<r/>", Mode::kStrict, "", ""},
      {"CDATA is raw inner", "<r><![CDATA[</r>]]></r>", Mode::kStrict, "<![CDATA[</r>]]>", ""},
      {"lenient: end tag closes the open elements", "<r><a><b>t</a></r>", Mode::kLenient, "<a><b>t</a>", ""},
      {"lenient: end tag closes the element itself", "<r><a></r>tail", Mode::kLenient, "<a>", ""},
      {"strict: mismatched end tag", "<r><a><b>t</a></r>", Mode::kStrict, "",
       "XML syntax error on line 1: element <b> closed by </a>"},
      {"lenient: unquoted and missing values", "<r><a v=1 w>x</a></r>", Mode::kLenient, "<a v=1 w>x</a>", ""},
      {"strict: unquoted value", "<r><a v=1>x</a></r>", Mode::kStrict, "", "unquoted or missing attribute value"},
      {"lenient: unknown and bare entities", "<r a=\"&x;\">&bogus; & &#xZZ;</r>", Mode::kLenient,
       "&bogus; & &#xZZ;", ""},
      {"strict: unknown entity", "<r>&bogus;</r>", Mode::kStrict, "", "invalid character entity &bogus;"},
      {"empty input", "", Mode::kLenient, "", "EOF"},
      {"only text", "  hello ", Mode::kLenient, "", "EOF"},
      {"end of input inside the element", "<r><a>x</a>", Mode::kLenient, "", "unexpected EOF"},
      {"end of input inside a tag", "<r><a x=\"1", Mode::kLenient, "", "unexpected EOF"},
      {"line numbers count line feeds", "<r>\n\n<a></b></r>", Mode::kStrict, "", "line 3:"},
      {"a stray less-than sign", "<r>a < b</r>", Mode::kLenient, "", "expected element name after <"},
  };
  // SCOPED_TRACE labels any failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = ReadFirstElement(c.data, c.mode);
    if (c.error.empty()) {
      // The streamed text is built only when the assertion fails, so error() is called only on a
      // result without a value.
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      EXPECT_EQ(e->inner, c.inner);
    } else {
      // Likewise `inner` is read only when a value is there.
      ASSERT_FALSE(e.has_value()) << e->inner;
      EXPECT_THAT(e.error().Text(), HasSubstr(c.error));
      // The end of the input is told apart by code, whatever the text around it.
      const base::ErrorCode code = c.error == "EOF"              ? base::ErrorCode::kEOF
                                   : c.error == "unexpected EOF" ? base::ErrorCode::kUnexpectedEOF
                                                                 : base::ErrorCode::kNone;
      // Only the two end-of-input errors carry a code; every other syntax error must have kNone.
      // The comparison is with the whole row string, so "unexpected EOF" is not taken for "EOF".
      EXPECT_EQ(e.error().Code(), code);
    }
  }
}

TEST(XmlReaderTest, EmptyInputIsAnEndOfInputError) {
  auto e = ReadFirstElement("", Mode::kLenient);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "EOF");
  EXPECT_TRUE(e.error().Is(base::ErrorCode::kEOF));
}

TEST(XmlReaderTest, ExpectedNameIsChecked) {
  auto e = ReadElement("<other>x</other>", "wuqReply", Mode::kLenient);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "expected element type <wuqReply> but have <other>");
  // The prefix "ns:" is not part of the local name, so the name matches even in strict mode.
  EXPECT_TRUE(ReadElement("<ns:wuqReply>x</ns:wuqReply>", "wuqReply", Mode::kStrict));
}

TEST(XmlReaderTest, TreeGivesDecodedTextsAttributesAndLastRepeatedChild) {
  std::string_view data =
      "<r><result value=\"1\"/><result value='&#48;'><description>a &amp; b<x>skip</x> c</description></result>"
      "<s>\r\nline</s></r>";
  auto e = ReadFirstElement(data, Mode::kStrict);
  ASSERT_TRUE(e) << e.error().Text();
  // There are two <result> children; Child returns the last, whose value '&#48;' decodes to "0".
  const Element* result = e->Child("result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Attr("value"), "0");
  EXPECT_EQ(result->Attr("missing"), std::nullopt);
  // `text` holds only the direct character data, "a & b" and " c" around <x>, without the "skip"
  // inside it.
  EXPECT_EQ(e->Find({"result", "description"})->text, "a & b c");
  EXPECT_EQ(e->Find({"result", "description", "x"})->text, "skip");
  EXPECT_EQ(e->Find({"result", "nothing"}), nullptr);
  // The decoded text turns CR LF into a line feed, while `inner` keeps the raw "\r\n".
  EXPECT_EQ(e->Child("s")->text, "\nline");
  EXPECT_EQ(e->Child("s")->inner, "\r\nline");
}

TEST(XmlReaderTest, CharacterReferencesDecodeToUtf8AndSurrogatesToTheReplacementCharacter) {
  // &#xD800; is a lone surrogate, so it decodes to U+FFFD.
  auto e = ReadFirstElement("<r>&#233;&#x20AC;&#x1F600;&#xD800;</r>", Mode::kStrict);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->text, "\u00e9\u20ac\U0001F600\ufffd");
}

TEST(XmlReaderTest, EscapeTextLeavesPlainNamesUnchanged) {
  EXPECT_EQ(EscapeText("VOL_1-x.y"), "VOL_1-x.y");
  EXPECT_EQ(EscapeText("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  EXPECT_EQ(EscapeText("t\tn\nr\r"), "t&#x9;n&#xA;r&#xD;");
  // What is escaped reads back as it was.
  auto e = ReadFirstElement("<n>" + EscapeText("</n><evil/>&") + "</n>", Mode::kStrict);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "</n><evil/>&");
  EXPECT_TRUE(e->children.empty());
}

}  // namespace
}  // namespace manage::xml

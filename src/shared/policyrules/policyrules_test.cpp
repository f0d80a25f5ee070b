/*
 * Tests the policy end to end. They cover refused texts by code and message, log lines on standard
 * error, the rule functions' own errors, selection decisions on file facts, allocation-free and
 * deep evaluation, agreement with a plain postfix walk, the folder pre-check, encoding, components
 * added in code, and copies. A global operator new counts every allocation so one test can show
 * Evaluate allocates nothing. A fixed fake clock makes age results exact, and table tests print
 * rows through ShowRow.
 */
#include "shared/policyrules/policyrules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <regex>
#include <cstdio>
#include <unistd.h>
#include <random>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/gofmt.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/policyrules/test_util.h"

// The counting operator new below allocates with malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of the test binary, so that a test can show that a stretch of
// code allocates nothing.
static std::atomic<long> g_allocations{0};
// Every allocation of the binary from any thread passes here; relaxed order suffices because only
// the total is read.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request asks malloc for one byte, so a valid request is never mistaken for failure
  // by a null return.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms release with free to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace policyrules {
namespace {

using testing::CodeAndMessage;
using testing::Operand;
using testing::Operator;
using testing::PolicyText;

// Signed so that a file time minus kNow can be printed as a negative offset in ShowRow.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86400;

base::FakeClock& FixedClock() {
  // One clock for the whole binary, created on first use and never advanced, so every age below is
  // counted to kNow.
  static base::FakeClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  return clock;
}

// With KIV_SHOW_TABLES set, the table tests print each row and its outcome, one per line.
void ShowRow(std::initializer_list<std::string> cells) {
  if (std::getenv("KIV_SHOW_TABLES") == nullptr) return;
  std::string line;
  // Cells are quoted and joined by " | "; the first cell gets no separator.
  for (const std::string& c : cells) line += (line.empty() ? "" : " | ") + base::Quote(c);
  std::printf("%s\n", line.c_str());
}

// ---------------------------------------------------------------------------------------
// Decoding and validation: policy text -> code and message.

struct DecodeCase {
  std::string name;
  std::string text;
  std::string want;  // "code|message", "" for success
};

TEST(PolicyDecode, RefusesEachFaultWithItsCodeAndMessage) {
  // A valid operand that the placement cases repeat, so only the placement can be at fault.
  const std::string path_in = Operand("path", "includes", "/a");
  // A message ending in "\n" comes from a format string that ends so; the expectations fix each
  // text byte for byte.
  const std::vector<DecodeCase> cases = {
      // The wire form itself.
      {"empty text", "", "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      {"truncated", R"({"components":[)", "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      {"array at top", "[]", "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      {"components not a list", R"({"components":{}})", "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      {"component not an object", R"({"components":["operand"]})",
       "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      {"type not a text", R"({"components":[{"type":1,"args":{}}]})",
       "ErrInvalidPolicyFormat|Error decoding policy from JSON format"},
      // Args.
      {"args missing", R"({"components":[{"type":"operand"}]})",
       "ErrInvalidPolicyFormat|Error decoding policy component from JSON format"},
      {"args a list", R"({"components":[{"type":"operand","args":[]}]})",
       "ErrInvalidPolicyFormat|Error decoding policy component from JSON format"},
      {"criteria a number", R"({"components":[{"type":"operand","args":{"rule":"fileSize","criteria":1}}]})",
       "ErrInvalidPolicyFormat|Error decoding policy component from JSON format"},
      {"operator a number", PolicyText({path_in, path_in, R"({"type":"operator","args":{"operator":1}})"}),
       "ErrInvalidPolicyFormat|Error decoding policy component from JSON format"},
      {"null component", R"({"components":[null]})",
       "ErrInvalidPolicyFormat|Error decoding policy component from JSON format"},
      // Component types and placement.
      {"type in other case", PolicyText({path_in, R"({"type":"Operand","args":{}})"}),
       "ErrInvalidRuleType|Invalid component(Operand) type at index: 1\n"},
      {"type empty", R"({"components":[{"args":{}}]})", "ErrInvalidRuleType|Invalid component() type at index: 0\n"},
      {"operator first", PolicyText({path_in, Operator("and")}),
       "ErrInvalidPolicyFormat|Invalid placement for operator, operands: 1, operators: 1\n"},
      {"operator too early", PolicyText({path_in, path_in, Operator("or"), Operator("and"), path_in}),
       "ErrInvalidPolicyFormat|Invalid placement for operator, operands: 2, operators: 2\n"},
      {"two operands", PolicyText({path_in, path_in}),
       "ErrInvalidPolicyFormat|Operand and operator mismatch, not enough operators, operands: 2, operators: 0\n"},
      {"three operands one operator", PolicyText({path_in, path_in, path_in, Operator("or")}),
       "ErrInvalidPolicyFormat|Operand and operator mismatch, not enough operators, operands: 3, operators: 1\n"},
      // Rules.
      {"unknown rule", PolicyText({Operand("size", "includes", "/a")}), "ErrInvalidRuleType|Invalid rule: size"},
      {"null args", R"({"components":[{"type":"operand","args":null}]})", "ErrInvalidRuleType|Invalid rule: "},
      {"rule in other case", PolicyText({Operand("Path", "includes", "/a")}), "ErrInvalidRuleType|Invalid rule: Path"},
      {"path condition", PolicyText({Operand("path", "match", "/a")}),
       "ErrInvalidPathRule|Invalid condition for rule: path, condition: match\n"},
      {"directoryPath condition", PolicyText({Operand("directoryPath", "Includes", "/a")}),
       "ErrInvalidPathRule|Invalid condition for rule: directoryPath, condition: Includes\n"},
      {"fileName condition", PolicyText({Operand("fileName", "includes", "a")}),
       "ErrInvalidFileNameRule|Invalid condition for rule: fileName, condition: includes\n"},
      {"fileSize condition", PolicyText({Operand("fileSize", "greaterThan", "1")}),
       "ErrInvalidFileSizeRule|Invalid condition for rule: fileSize, condition: greaterThan\n"},
      {"accessAge condition", PolicyText({Operand("accessAge", "lessThan", "1")}),
       "ErrInvalidAgeRule|Invalid condition for rule: accessAge, condition: lessThan\n"},
      {"modificationAge condition", PolicyText({Operand("modificationAge", "", "1")}),
       "ErrInvalidAgeRule|Invalid condition for rule: modificationAge, condition: \n"},
      // Criteria.
      {"path with backslash", PolicyText({Operand("path", "includes", R"(/a\\b)")}),
       "ErrInvalidPathRule|Invalid file-path criteria: /a\\b"},
      {"relative path", PolicyText({Operand("directoryPath", "excludes", "docs")}),
       "ErrInvalidPathRule|Invalid file-path (missing leading /) criteria: docs"},
      {"empty path", PolicyText({Operand("path", "includes", "")}),
       "ErrInvalidPathRule|Invalid file-path (missing leading /) criteria: "},
      {"name with slash", PolicyText({Operand("fileName", "match", "a/b")}),
       "ErrInvalidFileNameRule|Invalid file-name criteria: a/b"},
      {"name with backslash", PolicyText({Operand("fileName", "doesNotMatch", R"(a\\*)")}),
       "ErrInvalidFileNameRule|Invalid file-name criteria: a\\*"},
      {"size negative", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "-1")}),
       "ErrInvalidFileSizeRule|Invalid size criteria: -1"},
      {"size with blank", PolicyText({Operand("fileSize", "lessThanOrEqualTo", " 1")}),
       "ErrInvalidFileSizeRule|Invalid size criteria:  1"},
      {"size empty", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "")}),
       "ErrInvalidFileSizeRule|Invalid size criteria: "},
      {"size above 64 bits", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "18446744073709551616")}),
       "ErrInvalidFileSizeRule|Invalid size criteria: 18446744073709551616"},
      {"size whose bytes overflow", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "18014398509481984")}),
       "ErrInvalidFileSizeRule|Invalid size criteria: 18014398509481984"},
      {"age fraction", PolicyText({Operand("accessAge", "greaterThanOrEqualTo", "1.5")}),
       "ErrInvalidAgeRule|Invalid age criteria: 1.5"},
      {"age plus sign", PolicyText({Operand("modificationAge", "greaterThanOrEqualTo", "+1")}),
       "ErrInvalidAgeRule|Invalid age criteria: +1"},
      // Operators.
      {"operator xor", PolicyText({path_in, path_in, Operator("xor")}),
       "ErrInvalidRuleOperation|Invalid operator type: xor"},
      {"operator upper case", PolicyText({path_in, path_in, Operator("AND")}),
       "ErrInvalidRuleOperation|Invalid operator type: AND"},
      // The first fault in policy order wins.
      {"first fault wins", PolicyText({Operand("fileSize", "x", "1"), Operand("nope", "", "")}),
       "ErrInvalidFileSizeRule|Invalid condition for rule: fileSize, condition: x\n"},
      {"validation before placement", PolicyText({Operand("path", "includes", "/a"), Operator("not")}),
       "ErrInvalidRuleOperation|Invalid operator type: not"},
      // Accepted.
      {"null text", "null", ""},
      {"empty object", "{}", ""},
      {"empty list", R"({"components":[]})", ""},
      {"null list", R"({"components":null})", ""},
      {"largest sizes and ages", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "18014398509481983"),
                                             Operand("accessAge", "lessThanOrEqualTo", "18446744073709551615"),
                                             Operator("and")}),
       ""},
      {"empty name criteria", PolicyText({Operand("fileName", "match", "")}), ""},
      {"keys in any case, unknown keys",
       R"({"COMPONENTS":[{"Type":"operand","ARGS":{"Rule":"path","conDition":"includes","CRITERIA":"/a","x":[1]}}],"y":2})",
       ""},
  };
  // A fresh Policy per case; CodeAndMessage gives "code|message", or "" when decoding succeeds.
  for (const DecodeCase& c : cases) {
    Policy p;
    const std::string got = CodeAndMessage(p.UnmarshalJSON(c.text));
    EXPECT_EQ(got, c.want) << c.name;
    ShowRow({c.name, c.text, got.empty() ? "accepted" : got});
  }
}

TEST(PolicyDecode, AttachesTheDecoderError) {
  Policy p;
  // Text() adds the attached decoder error after the message, separated by ", ".
  EXPECT_EQ(p.UnmarshalJSON(R"({"components":5})").Text(),
            "ErrInvalidPolicyFormat: Error decoding policy from JSON format, json: cannot unmarshal number into Go "
            "struct field IntermediatePolicy.components of type []*policyrules.IntermediateComponent");
  // Missing args reach the component decoder as no text at all, hence the end-of-input cause.
  EXPECT_EQ(p.UnmarshalJSON(R"({"components":[{"type":"operand"}]})").Text(),
            "ErrInvalidPolicyFormat: Error decoding policy component from JSON format, unexpected end of JSON input");
}

TEST(PolicyDecode, LeavesThePolicyUnchangedOnError) {
  Policy p;
  // The first policy decodes, so the second attempt has something to leave in place.
  ASSERT_FALSE(p.UnmarshalJSON(PolicyText({Operand("fileName", "match", "*.txt")})));
  // The second text holds a valid operand before the bad one, so a partial list would show up as
  // "*.doc".
  ASSERT_TRUE(p.UnmarshalJSON(PolicyText({Operand("fileName", "match", "*.doc"), Operand("bad", "", "")})));
  ASSERT_EQ(p.Components().size(), 1u);
  EXPECT_EQ(p.Components()[0].Operand()->Criteria, "*.txt");
}

TEST(PolicyDecode, LaterDuplicateKeyWinsAndNullLeavesFieldsEmpty) {
  Policy p;
  // Keys match without case and the later one wins, so "Type" makes this an operand and "CRITERIA"
  // replaces "/x". The final null then leaves "/y" in place.
  ASSERT_FALSE(p.UnmarshalJSON(
      R"({"components":[{"type":"operator","Type":"operand","args":{"rule":"path","criteria":"/x","condition":"includes","CRITERIA":"/y","criteria":null}}]})"));
  ASSERT_EQ(p.Components().size(), 1u);
  const RuleOperand* o = p.Components()[0].Operand();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Criteria, "/y");
}

// Captures what the package writes to standard error while `fn` runs.
template <class Fn>
std::string StandardError(Fn fn) {
  // Buffered output from earlier is flushed first so it does not land in the capture.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  // The real standard error is kept in saved, and descriptor 2 points at the temporary file while
  // fn runs.
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(tmp), STDERR_FILENO);
  // An ASSERT inside fn returns only from the lambda, so the restore below still runs.
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  // The file is read back from its start after standard error is restored.
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) out += static_cast<char>(c);
  std::fclose(tmp);
  return out;
}

TEST(PolicyLog, WritesPlainDatedLinesToStandardError) {
  // A date and time and a space before each line. regex_match must cover the whole capture, so
  // each call must write exactly the one line.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  Policy p;
  EXPECT_TRUE(std::regex_match(StandardError([&] { ASSERT_FALSE(p.UnmarshalJSON(PolicyText({Operand("fileName", "match", "")}))); }),
                               std::regex(stamp + "Number of Components: 1\n")));
  EXPECT_TRUE(std::regex_match(StandardError([&] { ASSERT_TRUE(p.MarshalJSON()); }),
                               std::regex(stamp + "Policy::MarshalJSON: start\n")));
  // A pattern error is logged by EvaluateName itself, with the decoder-independent cause.
  EXPECT_TRUE(std::regex_match(StandardError([&] { ASSERT_FALSE(EvaluateName("match", "x\\", "x")); }),
                               std::regex(stamp + R"(EvaluateName: Invalid pattern: x\\, err: syntax error in pattern\n)")));
  // ValidateCriteria logs an unknown rule as well as returning it.
  EXPECT_TRUE(std::regex_match(StandardError([&] { ASSERT_TRUE(ValidateCriteria("size", "1")); }),
                               std::regex(stamp + "ValidateCriteria: Invalid rule: size\n")));
  // A decoding error before the count is logged logs nothing.
  EXPECT_EQ(StandardError([&] { ASSERT_TRUE(p.UnmarshalJSON("{")); }), "");
}

// The rule functions' own errors, which a decoded policy never reaches.
TEST(RuleFunctions, ReportEachFaultWithItsCodeAndMessage) {
  // These messages differ from the decode-time ones, for example "Invalid condition for path"
  // against "Invalid condition for rule", because here the rule functions are called directly.
  base::FakeClock& clock = FixedClock();
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // "bad pattern" splits "b,a\" at the comma and names only the faulty part. In "bad pattern
  // before condition" the pattern fails before the condition is looked at, and the message shows
  // "[" escaped, as brackets match literally.
  const std::vector<Case> cases = {
      {"ValidateRule", ValidateRule("age"), "ErrInvalidRuleType|Invalid rule: age"},
      {"ValidateCondition unknown rule", ValidateCondition("age", "includes"), "ErrInvalidRuleType|Invalid rule: age\n"},
      {"ValidateCriteria unknown rule", ValidateCriteria("age", "1"), "ErrInvalidRuleType|Invalid rule: age"},
      {"operator evaluation", RuleOperator{.Operator = "xor"}.Evaluate(true, true).error(),
       "ErrInvalidRuleOperation|Invalid rule: xor"},
      {"operand evaluation", RuleOperand{.Rule = "age", .Condition = "", .Criteria = ""}.Evaluate({}).error(),
       "ErrInvalidRuleType|Invalid rule: age"},
      {"path condition", EvaluatePath("match", "/a", "/a").error(), "ErrInvalidPathRule|Invalid condition for path: match"},
      {"name condition", EvaluateName("includes", "a", "a").error(),
       "ErrInvalidFileNameRule|Invalid condition for file name: includes"},
      {"name condition with empty criteria", EvaluateName("x", "", "a").error(),
       "ErrInvalidFileNameRule|Invalid condition for file name: x"},
      {"bad pattern", EvaluateName("match", "b,a\\", "a").error(), "ErrInvalidFileNameRule|Invalid pattern: a\\"},
      {"bad pattern before condition", EvaluateName("x", "[a\\", "a").error(),
       "ErrInvalidFileNameRule|Invalid pattern: \\[a\\"},
      {"size criteria", EvaluateSize("greaterThanOrEqualTo", "1k", 1).error(),
       "ErrInvalidFileSizeRule|Policy filesize creatirea is incorrect"},
      {"size overflow", EvaluateSize("greaterThanOrEqualTo", "18014398509481984", 1).error(),
       "ErrInvalidFileSizeRule|Policy filesize creatirea is incorrect"},
      {"size condition", EvaluateSize("greaterThan", "1", 1).error(),
       "ErrInvalidFileSizeRule|Policy filesize condition is incorrect: greaterThan"},
      {"age criteria", EvaluateAge("greaterThanOrEqualTo", "", 1, clock).error(),
       "ErrInvalidAgeRule|Policy age creatirea is incorrect"},
      {"age condition", EvaluateAge("lessThan", "1", 1, clock).error(),
       "ErrInvalidAgeRule|Policy age condition is invalid: lessThan"},
  };
  // Each case's error was produced when the table was built; only code and message are compared
  // here.
  for (const Case& c : cases) EXPECT_EQ(CodeAndMessage(c.err), c.want) << c.name;

  // Text() carries the matcher's cause after the message.
  EXPECT_EQ(EvaluateName("match", "a\\", "a").error().Text(),
            "ErrInvalidFileNameRule: Invalid pattern: a\\, syntax error in pattern");
  // "1k" is not a plain unsigned number, so parsing fails with invalid syntax.
  EXPECT_EQ(EvaluateSize("lessThanOrEqualTo", "1k", 1).error().Text(),
            "ErrInvalidFileSizeRule: Policy filesize creatirea is incorrect, strconv.ParseUint: parsing \"1k\": "
            "invalid syntax");
  // Twenty digits exceed 64 bits, so parsing reports out of range.
  EXPECT_EQ(EvaluateAge("lessThanOrEqualTo", "99999999999999999999", 1, clock).error().Text(),
            "ErrInvalidAgeRule: Policy age creatirea is incorrect, strconv.ParseUint: parsing "
            "\"99999999999999999999\": value out of range");
}

// ---------------------------------------------------------------------------------------
// Evaluation: policy, file facts, now -> result.

struct EvalCase {
  std::string name;
  std::string policy;
  FileMetaData facts;
  bool want;
};

// Each row decodes a policy, evaluates one file at kNow, and expects selected or not. "time stamp
// in the future" fixes that a file written after now passes an age of at least 30 days. "root
// excludes relative" fixes that an empty folder does not lie under "/".
TEST(PolicyEvaluate, DecidesEachFileAsTheRulesSay) {
  // Ages in the rows are written relative to now, so "now - 30 * kDay - 1" is 30 whole days and a
  // second.
  const std::uint64_t now = kNow;
  // Criteria "/Docs" is matched against folders without case and by whole elements, so "/docs2"
  // and "/doc" fail.
  const auto docs = Operand("path", "includes", "/Docs");
  // Sizes count kilobytes: 1 means 1024 bytes, inclusive both ways. Ages count whole days rounded
  // down, so 29 days 23 hours is 29, and less than one day is 0.
  const std::vector<EvalCase> cases = {
      {"empty policy", R"({"components":[]})", {.FolderPath = "/x", .FileName = "y"}, true},
      {"null policy", "null", {}, true},
      {"one true operand", PolicyText({Operand("fileSize", "greaterThanOrEqualTo", "0")}), {}, true},
      // Folders: cleaned, compared without case, whole elements only.
      {"/Docs vs /docs", PolicyText({docs}), {.FolderPath = "/docs"}, true},
      {"/Docs vs /DOCS/a", PolicyText({docs}), {.FolderPath = "/DOCS/a"}, true},
      {"/Docs vs //docs/x", PolicyText({docs}), {.FolderPath = "//docs/x"}, true},
      {"/Docs vs /docs2", PolicyText({docs}), {.FolderPath = "/docs2"}, false},
      {"/Docs vs /doc", PolicyText({docs}), {.FolderPath = "/doc"}, false},
      {"/Docs vs /a/../docs/./b/", PolicyText({docs}), {.FolderPath = "/a/../docs/./b/"}, true},
      {"/Docs vs docs (relative)", PolicyText({docs}), {.FolderPath = "docs"}, false},
      {"criteria cleaned", PolicyText({Operand("path", "includes", "//Docs/./x/../")}), {.FolderPath = "/docs/y"}, true},
      {"accented case", PolicyText({Operand("path", "includes", "/Été")}), {.FolderPath = "/éTÉ/a"}, true},
      {"Greek final sigma", PolicyText({Operand("path", "includes", "/ΣΟΦΙΑ")}), {.FolderPath = "/σοφια"}, true},
      {"Cyrillic", PolicyText({Operand("path", "includes", "/Жук")}), {.FolderPath = "/жУК"}, true},
      {"root includes absolute", PolicyText({Operand("path", "includes", "/")}), {.FolderPath = "/any/thing"}, true},
      {"root includes root", PolicyText({Operand("directoryPath", "includes", "/")}), {.FolderPath = "/"}, true},
      {"root excludes relative", PolicyText({Operand("path", "excludes", "/")}), {.FolderPath = ""}, true},
      {"excludes outside", PolicyText({Operand("directoryPath", "excludes", "/tmp")}), {.FolderPath = "/tmpx"}, true},
      {"excludes inside", PolicyText({Operand("directoryPath", "excludes", "/tmp")}), {.FolderPath = "/TMP/x"}, false},
      // Names: comma lists, literal brackets, case, blanks.
      {"either pattern a", PolicyText({Operand("fileName", "match", "*.txt,*.pdf")}), {.FileName = "a.pdf"}, true},
      {"either pattern b", PolicyText({Operand("fileName", "match", "*.txt,*.pdf")}), {.FileName = "a.txt"}, true},
      {"neither pattern", PolicyText({Operand("fileName", "match", "*.txt,*.pdf")}), {.FileName = "a.doc"}, false},
      {"case-sensitive", PolicyText({Operand("fileName", "match", "*.txt")}), {.FileName = "A.TXT"}, false},
      {"brackets literal", PolicyText({Operand("fileName", "match", "[ab].txt")}), {.FileName = "[ab].txt"}, true},
      {"brackets not a class", PolicyText({Operand("fileName", "match", "[ab].txt")}), {.FileName = "a.txt"}, false},
      {"caret literal", PolicyText({Operand("fileName", "match", "^x*")}), {.FileName = "^xy"}, true},
      {"blank after comma needs blank", PolicyText({Operand("fileName", "match", "*.txt, b*")}), {.FileName = "bc"}, false},
      {"blank after comma in name", PolicyText({Operand("fileName", "match", "*.txt, b*")}), {.FileName = " bc"}, true},
      {"question mark one code point", PolicyText({Operand("fileName", "match", "?.c")}), {.FileName = "é.c"}, true},
      {"empty part matches empty name", PolicyText({Operand("fileName", "match", "a,")}), {.FileName = ""}, true},
      {"empty part only empty name", PolicyText({Operand("fileName", "match", "a,")}), {.FileName = "b"}, false},
      {"empty criteria matches all", PolicyText({Operand("fileName", "match", "")}), {.FileName = "z"}, true},
      {"empty criteria doesNotMatch", PolicyText({Operand("fileName", "doesNotMatch", "")}), {.FileName = "z"}, false},
      {"doesNotMatch", PolicyText({Operand("fileName", "doesNotMatch", "*.tmp,~*")}), {.FileName = "~a"}, false},
      {"doesNotMatch other", PolicyText({Operand("fileName", "doesNotMatch", "*.tmp,~*")}), {.FileName = "a"}, true},
      // Sizes in kilobytes.
      {"1 KB vs 1024 bytes", PolicyText({Operand("fileSize", "greaterThanOrEqualTo", "1")}), {.FileSize = 1024}, true},
      {"1 KB vs 1023 bytes", PolicyText({Operand("fileSize", "greaterThanOrEqualTo", "1")}), {.FileSize = 1023}, false},
      {"at most 1 KB, 1024", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "1")}), {.FileSize = 1024}, true},
      {"at most 1 KB, 1025", PolicyText({Operand("fileSize", "lessThanOrEqualTo", "1")}), {.FileSize = 1025}, false},
      // Ages in whole days.
      {"30 days + 1 s", PolicyText({Operand("modificationAge", "greaterThanOrEqualTo", "30")}),
       {.ModifiedTime = now - 30 * kDay - 1}, true},
      {"29 days 23 h", PolicyText({Operand("modificationAge", "greaterThanOrEqualTo", "30")}),
       {.ModifiedTime = now - 29 * kDay - 23 * 3600}, false},
      {"time stamp in the future", PolicyText({Operand("modificationAge", "greaterThanOrEqualTo", "30")}),
       {.ModifiedTime = now + 60}, true},
      {"access age at most", PolicyText({Operand("accessAge", "lessThanOrEqualTo", "0")}),
       {.AccessTime = now - kDay + 1, .ModifiedTime = 0}, true},
      {"access age reads AccessTime", PolicyText({Operand("accessAge", "greaterThanOrEqualTo", "1")}),
       {.AccessTime = now, .ModifiedTime = 0}, false},
      // Operators in postfix order: (A and B) or C.
      {"(A and B) or C: C", PolicyText({docs, Operand("fileName", "match", "*.pdf"), Operator("and"),
                                        Operand("fileSize", "greaterThanOrEqualTo", "10"), Operator("or")}),
       {.FolderPath = "/x", .FileName = "a.txt", .FileSize = 10240}, true},
      {"(A and B) or C: A only", PolicyText({docs, Operand("fileName", "match", "*.pdf"), Operator("and"),
                                             Operand("fileSize", "greaterThanOrEqualTo", "10"), Operator("or")}),
       {.FolderPath = "/docs", .FileName = "a.txt", .FileSize = 1}, false},
      {"A and (B or C)", PolicyText({docs, Operand("fileName", "match", "*.pdf"),
                                     Operand("fileSize", "greaterThanOrEqualTo", "10"), Operator("or"), Operator("and")}),
       {.FolderPath = "/docs", .FileName = "a.pdf", .FileSize = 1}, true},
  };
  for (const EvalCase& c : cases) {
    Policy p;
    // Every row's policy must decode; the table tests evaluation, not refusal.
    ASSERT_FALSE(p.UnmarshalJSON(c.policy)) << c.name;
    auto got = p.Evaluate(c.facts, FixedClock());
    // A decoded policy should never fail to evaluate, so any error ends the test with its text.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
    // File times print as signed offsets from kNow, as in "mtime=now-2592001".
    ShowRow({c.name, c.policy,
             base::Sprintf("folder=%q name=%q size=%d atime=now%+d mtime=now%+d", c.facts.FolderPath, c.facts.FileName,
                           c.facts.FileSize, std::int64_t(c.facts.AccessTime) - kNow,
                           std::int64_t(c.facts.ModifiedTime) - kNow),
             *got ? "selected" : "not selected"});

    // Each single operand decides the same through the rule functions.
    if (p.Components().size() == 1) {
      // A decoded one-component policy is always an operand, since a lone operator is refused, so
      // Operand() is not null here.
      auto direct = p.Components()[0].Operand()->Evaluate(c.facts, FixedClock());
      ASSERT_TRUE(direct.has_value()) << c.name;
      EXPECT_EQ(*direct, c.want) << c.name << " (rule function)";
    }
  }
}

// Components added in code skip validation, so their faults surface only from Evaluate; each row
// expects the first such error.
TEST(PolicyEvaluate, ReportsFaultsOfComponentsAddedInCode) {
  // Always true: every size is at least 0 KB.
  const RuleOperand yes{.Rule = "fileSize", .Condition = "greaterThanOrEqualTo", .Criteria = "0"};
  struct Case {
    std::string name;
    std::vector<RuleComponent> components;
    std::string want;
  };
  // "bad operand under or" fixes that an operand's error wins even where "or" could be decided by
  // the other side.
  const std::vector<Case> cases = {
      {"operator alone", {RuleOperator{.Operator = "and"}},
       "ErrInvalidPolicyFormat|Not enough data result to process operator"},
      {"one operand then operator", {yes, RuleOperator{.Operator = "or"}},
       "ErrInvalidPolicyFormat|Not enough data result to process operator"},
      {"two operands", {yes, yes},
       "ErrInvalidPolicyFormat|Too many parameters for policy enough data result to process operator"},
      {"unknown operator", {yes, yes, RuleOperator{.Operator = "xor"}}, "ErrInvalidRuleOperation|Invalid rule: xor"},
      // An operand's error is not hidden by the operator that consumes its value.
      {"bad operand under or", {RuleOperand{.Rule = "age", .Condition = "", .Criteria = ""}, yes, RuleOperator{.Operator = "or"}},
       "ErrInvalidRuleType|Invalid rule: age"},
      {"bad pattern", {RuleOperand{.Rule = "fileName", .Condition = "match", .Criteria = "x\\"}},
       "ErrInvalidFileNameRule|Invalid pattern: x\\"},
  };
  for (const Case& c : cases) {
    Policy p;
    for (const RuleComponent& rc : c.components) {
      // Adding never fails, whatever the component holds.
      const base::Error err = rc.Operand() ? p.AddOperand(*rc.Operand()) : p.AddOperator(*rc.Operator());
      ASSERT_FALSE(err);
    }
    // Any facts do here; the faults lie in the components.
    auto got = p.Evaluate({.FolderPath = "/", .FileName = "f"}, FixedClock());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(CodeAndMessage(got.error()), c.want) << c.name;
  }
}

TEST(PolicyEvaluate, AllocatesNothing) {
  Policy p;
  // Eleven components, with every rule and both operators, so each kind of evaluation is inside
  // the counted stretch.
  ASSERT_FALSE(p.UnmarshalJSON(PolicyText({
      Operand("directoryPath", "includes", "/Projects"), Operand("path", "excludes", "/projects/tmp"), Operator("and"),
      Operand("fileName", "match", "*.iso,*.[0-9]*,report ?.pdf"), Operator("and"),
      Operand("fileSize", "greaterThanOrEqualTo", "1024"), Operand("accessAge", "greaterThanOrEqualTo", "90"),
      Operator("and"), Operand("modificationAge", "greaterThanOrEqualTo", "30"), Operator("or"), Operator("and")})));
  // The folder needs cleaning ("//", ".", "..") and gives "/projects/2023/q3", under "/Projects"
  // and not under "/projects/tmp". "report 7.pdf" matches "report ?.pdf". 5 MB and 100 days make
  // "size and access" true, so the "or" holds despite the 10-day write age.
  const FileMetaData facts{.FolderPath = "/projects//2023/./q4/../q3",
                           .FileName = "report 7.pdf",
                           .FileSize = 5 << 20,
                           .AccessTime = kNow - 100 * kDay,
                           .ModifiedTime = kNow - 10 * kDay};
  base::FakeClock& clock = FixedClock();
  // The first call runs before the count is read, so anything allocated once on first use is not
  // counted.
  ASSERT_TRUE(p.Evaluate(facts, clock).value());
  const long before = g_allocations.load();
  bool all = true;
  // && stops evaluating after a false result; the later EXPECT_TRUE catches that case.
  for (int i = 0; i < 1000; ++i) all = all && p.Evaluate(facts, clock).value();
  // The counter covers the whole binary, so this assumes no other thread allocates meanwhile.
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_TRUE(all);
}

TEST(PolicyEvaluate, DeepPoliciesUseTheSpillStack) {
  // 700 operands followed by 699 "and"s: deeper than the stack kept in place.
  std::vector<std::string> parts;
  // Criteria cycle through 0, 1 and 2 KB, so a file passes every operand only from 2048 bytes up.
  for (int i = 0; i < 700; ++i) parts.push_back(Operand("fileSize", "greaterThanOrEqualTo", std::to_string(i % 3)));
  // 699 "and"s fold the 700 values into one, and depth reaches 700 before the first of them.
  for (int i = 0; i < 699; ++i) parts.push_back(Operator("and"));
  std::string text = R"({"components":[)";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "," : "") + parts[i];
  text += "]}";
  Policy p;
  ASSERT_FALSE(p.UnmarshalJSON(text));
  // 2048 bytes passes the 2 KB operands, while 2047 fails them, so the result is false.
  EXPECT_TRUE(p.Evaluate({.FileSize = 2048}, FixedClock()).value());
  EXPECT_FALSE(p.Evaluate({.FileSize = 2047}, FixedClock()).value());
}

// The compiled policy (short cuts, cheaper side first) against a plain postfix evaluation of
// the components one by one, on random policies and files.
TEST(PolicyEvaluate, AgreesWithComponentByComponentEvaluation) {
  // A fixed seed makes every round the same on each run.
  std::mt19937 rng(5);
  // Operands of every rule, including the root, an empty name part and both size and age
  // directions.
  const std::vector<RuleOperand> operands = {
      {.Rule = "directoryPath", .Condition = "includes", .Criteria = "/Docs"},
      {.Rule = "path", .Condition = "excludes", .Criteria = "/docs/tmp"},
      {.Rule = "path", .Condition = "includes", .Criteria = "/"},
      {.Rule = "fileName", .Condition = "match", .Criteria = "*.pdf,[x]*,a?c"},
      {.Rule = "fileName", .Condition = "doesNotMatch", .Criteria = "*~,"},
      {.Rule = "fileSize", .Condition = "greaterThanOrEqualTo", .Criteria = "4"},
      {.Rule = "fileSize", .Condition = "lessThanOrEqualTo", .Criteria = "64"},
      {.Rule = "accessAge", .Condition = "greaterThanOrEqualTo", .Criteria = "10"},
      {.Rule = "modificationAge", .Condition = "lessThanOrEqualTo", .Criteria = "100"},
  };
  // Files chosen for edge cases: folder case and "tmp" below "/Docs", an empty and a relative
  // folder, an empty name, a write time after now, and an access time of 0.
  const std::vector<FileMetaData> files = {
      {.FolderPath = "/docs/a", .FileName = "x.pdf", .FileSize = 8192, .AccessTime = kNow - 20 * kDay, .ModifiedTime = kNow},
      {.FolderPath = "/DOCS/tmp", .FileName = "[x]y", .FileSize = 100, .AccessTime = kNow, .ModifiedTime = kNow - 200 * kDay},
      {.FolderPath = "/other", .FileName = "abc", .FileSize = 70000, .AccessTime = 0, .ModifiedTime = kNow + 5},
      {.FolderPath = "", .FileName = "", .FileSize = 4096, .AccessTime = kNow - 10 * kDay, .ModifiedTime = kNow - 100 * kDay},
      {.FolderPath = "docs", .FileName = "n~", .FileSize = 65536, .AccessTime = kNow, .ModifiedTime = 0},
  };
  std::uniform_int_distribution<std::size_t> pick(0, operands.size() - 1);
  std::uniform_int_distribution<int> coin(0, 1);
  for (int round = 0; round < 300; ++round) {
    // A random well-formed postfix list of 1 to 12 operands.
    Policy p;
    std::vector<RuleComponent> list;
    // Rounds cycle through 1 to 12 operands.
    const int n = 1 + round % 12;
    int depth = 0, pushed = 0;
    // An operand is forced while fewer than two values wait, and an operator is forced once all
    // operands are in. Otherwise a coin decides, so every list ends with exactly one value, as a
    // well-formed postfix list must.
    while (pushed < n || depth > 1) {
      if (pushed < n && (depth < 2 || coin(rng))) {
        list.emplace_back(operands[pick(rng)]);
        ++pushed;
        ++depth;
      } else {
        list.emplace_back(RuleOperator{.Operator = coin(rng) ? "and" : "or"});
        --depth;
      }
    }
    for (const RuleComponent& c : list) {
      // Built through Add, not decoding, so the compiled program is tested on the very list the
      // walk below uses.
      ASSERT_FALSE(c.Operand() ? p.AddOperand(*c.Operand()) : p.AddOperator(*c.Operator()));
    }
    for (const FileMetaData& f : files) {
      // The reference evaluation: every operand in full, with no short cut.
      std::vector<bool> stack;
      for (const RuleComponent& c : list) {
        if (const RuleOperand* o = c.Operand()) {
          stack.push_back(o->Evaluate(f, FixedClock()).value());
        } else {
          // The right value is on top, so it comes off first; this matters only for the order
          // passed to Evaluate.
          const bool right = stack.back();
          stack.pop_back();
          const bool left = stack.back();
          stack.pop_back();
          stack.push_back(c.Operator()->Evaluate(left, right).value());
        }
      }
      // Any disagreement names the round, which the fixed seed reproduces.
      ASSERT_EQ(p.Evaluate(f, FixedClock()).value(), stack.back()) << "round " << round;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Folder pre-check.

TEST(PolicyPreCheck, ReturnsWhatTheWalkMaySkip) {
  // Only directoryPath rules feed the pre-check, so these helpers build those alone.
  const auto inc = [](std::string_view f) { return Operand("directoryPath", "includes", f); };
  const auto exc = [](std::string_view f) { return Operand("directoryPath", "excludes", f); };
  const auto name = Operand("fileName", "match", "*.pdf");
  struct Case {
    std::string name;
    std::string policy;
    FolderCriteria want;
  };
  // "includes under and" fixes that criteria come back as written, "/B/../c" uncleaned. "include
  // and exclude" fixes that the includes are dropped once any exclude exists.
  const std::vector<Case> cases = {
      {"empty", "{}", {}},
      {"one include", PolicyText({inc("/a")}), {.folderOnly = true, .includes = {"/a"}, .excludes = {}}},
      {"includes under and", PolicyText({inc("/a"), name, Operator("and"), inc("/B/../c"), Operator("and")}),
       {.folderOnly = true, .includes = {"/a", "/B/../c"}, .excludes = {}}},
      {"path rules are not folder rules", PolicyText({Operand("path", "includes", "/a")}), {}},
      {"include with or", PolicyText({inc("/a"), name, Operator("or")}), {}},
      {"or anywhere", PolicyText({inc("/a"), name, name, Operator("or"), Operator("and")}), {}},
      {"exclude", PolicyText({exc("/tmp"), name, Operator("and")}),
       {.folderOnly = false, .includes = {}, .excludes = {"/tmp"}}},
      {"include and exclude", PolicyText({inc("/a"), exc("/a/tmp"), Operator("and")}),
       {.folderOnly = false, .includes = {}, .excludes = {"/a/tmp"}}},
      {"exclude under or", PolicyText({exc("/tmp"), name, Operator("or")}), {}},
  };
  for (const Case& c : cases) {
    Policy p;
    // Every policy here decodes; the check is on what the pre-check returns.
    ASSERT_FALSE(p.UnmarshalJSON(c.policy)) << c.name;
    const FolderCriteria got = p.PreCheckForFolderCriteria();
    EXPECT_EQ(got.folderOnly, c.want.folderOnly) << c.name;
    EXPECT_EQ(got.includes, c.want.includes) << c.name;
    EXPECT_EQ(got.excludes, c.want.excludes) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Encoding and components built in code.

TEST(PolicyMarshal, WritesTheWireFormAndReadsBack) {
  // The criteria hold HTML characters and JSON escapes for an accented letter, quotes, a tab and
  // U+2028.
  const std::string text = PolicyText({Operand("directoryPath", "includes", "/a<b>&c"),
                                       Operand("fileName", "match", "\\u00e9\\\"q\\\"\\t\\u2028"), Operator("or")});
  Policy p;
  ASSERT_FALSE(p.UnmarshalJSON(text));
  auto out = p.MarshalJSON();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"components":[{"type":"operand","args":{"rule":"directoryPath","condition":"includes","criteria":"/a\u003cb\u003e\u0026c"}},)"
            R"({"type":"operand","args":{"rule":"fileName","condition":"match","criteria":"é\"q\"\t\u2028"}},)"
            R"({"type":"operator","args":{"operator":"or"}}]})");
  Policy back;
  ASSERT_FALSE(back.UnmarshalJSON(*out));
  // Decoding the output and encoding again gives the same text.
  EXPECT_EQ(back.MarshalJSON().value(), *out);

  // An empty policy encodes its list as null.
  EXPECT_EQ(Policy().MarshalJSON().value(), R"({"components":null})");
}

TEST(PolicyAdd, AppendsWithoutValidation) {
  Policy p;
  EXPECT_FALSE(p.AddOperand({.Rule = "fileSize", .Condition = "greaterThanOrEqualTo", .Criteria = "1"}));
  // An unknown rule and a byte that is not UTF-8 are both accepted when added.
  EXPECT_FALSE(p.AddOperand({.Rule = "nonsense", .Condition = "x", .Criteria = "bad\xff"}));
  EXPECT_FALSE(p.AddOperator({.Operator = "or"}));
  ASSERT_EQ(p.Components().size(), 3u);
  EXPECT_EQ(p.Components()[1].Type(), "operand");
  EXPECT_EQ(p.Components()[2].Type(), "operator");
  // Validation still finds the fault when asked for it.
  EXPECT_EQ(CodeAndMessage(p.Components()[1].Validate()), "ErrInvalidRuleType|Invalid rule: nonsense");
  // As after a trip through JSON, a byte that is not UTF-8 reads as U+FFFD.
  EXPECT_EQ(p.Components()[1].Operand()->Criteria, "bad\xef\xbf\xbd");
  // The replaced byte is written as U+FFFD itself.
  EXPECT_EQ(p.MarshalJSON().value(),
            R"({"components":[{"type":"operand","args":{"rule":"fileSize","condition":"greaterThanOrEqualTo","criteria":"1"}},)"
            R"({"type":"operand","args":{"rule":"nonsense","condition":"x","criteria":"bad�"}},)"
            R"({"type":"operator","args":{"operator":"or"}}]})");
}

TEST(PolicyCopy, CopiesDecideAlikeAndStayIndependent) {
  Policy a;
  ASSERT_FALSE(a.UnmarshalJSON(PolicyText({Operand("fileName", "match", "*.a")})));
  // b starts sharing a's program.
  Policy b = a;
  // Each Add recompiles b alone, so a keeps its program.
  ASSERT_FALSE(b.AddOperand({.Rule = "fileName", .Condition = "match", .Criteria = "x*"}));
  ASSERT_FALSE(b.AddOperator({.Operator = "or"}));
  // a still matches only "*.a".
  EXPECT_FALSE(a.Evaluate({.FileName = "x.b"}).value());
  // b now reads "*.a" or "x*", and "x.b" matches the second.
  EXPECT_TRUE(b.Evaluate({.FileName = "x.b"}).value());
  // a's own decision is unchanged by b's additions.
  EXPECT_TRUE(a.Evaluate({.FileName = "q.a"}).value());
}

}  // namespace
}  // namespace policyrules

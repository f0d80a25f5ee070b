// Differential tests: the package's matcher, case folding, path cleaning and JSON decoding
// against the standard library of Go, the language the server side of the system is
// written in, on a shared corpus. testdata/reference.go gives Go's answers.
// GCC 12 reports a false -Wrestrict inside std::string concatenation at -O3 (GCC bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "shared/policyrules/name_match.h"
#include "shared/policyrules/path_clean.h"
#include "shared/policyrules/unicode_fold.h"
#include "shared/policyrules/wire.h"

namespace policyrules {
namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so byte 0xC3 gives "c3" and an
// empty view gives an empty string; corpus inputs and byte answers pass through the line-based
// files this way without a tab, newline or invalid byte breaking a line.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    // The cast to unsigned char keeps bytes from 0x80 up from going negative, which would index
    // before kDigits.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// One corpus line: what Go is asked, and what this package answers.
struct Row {
  // op is the question put to both sides; a is its input and b its second input, which is written
  // to the corpus only for match and fold; ours is our answer as text, which must equal Go's
  // answer line exactly.
  std::string op, a, b;
  std::string ours;
};

// Used only in failure messages, so names holding unprintable or invalid bytes still show legibly.
std::string Shown(std::string_view s) { return base::Quote(s); }

// Runs the reference program on the rows; returns Go's answers, one per row.
std::vector<std::string> GoAnswers(const std::vector<Row>& rows) {
  namespace fs = std::filesystem;
  // mkdtemp rewrites the X's in place, so the template must be a writable array; a fresh directory
  // per call keeps the corpus, cache and answers of separate runs apart.
  char tmpl[] = "/tmp/policyrules-go-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  // An empty answer list makes ExpectAgreement's size assertion fail for any non-empty corpus.
  if (dir == nullptr) return {};
  const fs::path root(dir);
  {
    // The inner scope closes the stream, flushing the corpus before go run reads it.
    std::ofstream corpus(root / "corpus.txt", std::ios::binary);
    for (const Row& r : rows) {
      // One line per row: the op, a tab, the hex of a, and for two-input ops a tab and the hex of
      // b.
      corpus << r.op << '\t' << Hex(r.a);
      if (r.op == "match" || r.op == "fold") corpus << '\t' << Hex(r.b);
      corpus << '\n';
    }
  }
  // GOCACHE inside the temporary directory sends the build cache away with it; GO111MODULE=off and
  // an empty GOFLAGS let go run build the single file without module lookup or flags inherited
  // from the environment.
  const std::string command = "cd " + root.string() + " && GOCACHE=" + (root / "gocache").string() +
                              " GO111MODULE=off GOFLAGS= go run " POLICYRULES_TESTDATA
                              "/reference.go < corpus.txt > answers.txt 2> errors.txt";
  // Go's standard error goes to errors.txt, so on a non-zero status its compile or run errors
  // become the failure text below.
  const int status = std::system(command.c_str());
  std::vector<std::string> answers;
  if (status == 0) {
    std::ifstream in(root / "answers.txt", std::ios::binary);
    // Answers are read in row order, one per line; ExpectAgreement checks there is exactly one per
    // row.
    for (std::string line; std::getline(in, line);) answers.push_back(line);
  } else {
    std::ifstream in(root / "errors.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    ADD_FAILURE() << "go run failed: " << ss.str();
  }
  // The directory is removed whether go run succeeded or not.
  fs::remove_all(root);
  return answers;
}

void ExpectAgreement(const std::vector<Row>& rows) {
  // GTEST_SKIP returns only from this helper, but each test calls it last, so a missing Go ends
  // the test as skipped.
  if (std::system("command -v go >/dev/null 2>&1") != 0) GTEST_SKIP() << "Go is not installed";
  const std::vector<std::string> go = GoAnswers(rows);
  // An assertion, not an expectation, so the loop below never indexes past Go's answers.
  ASSERT_EQ(go.size(), rows.size());
  int shown = 0, differ = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].ours == go[i]) continue;
    ++differ;
    // Only the first 20 disagreements are listed one by one; the total still reaches the check
    // below.
    if (shown++ < 20) {
      ADD_FAILURE() << rows[i].op << " " << Shown(rows[i].a) << " " << Shown(rows[i].b) << ": ours " << rows[i].ours
                    << ", Go " << go[i];
    }
  }
  EXPECT_EQ(differ, 0) << "of " << rows.size() << " rows";
  // Setting KIV_SHOW_TABLES prints a per-op summary; rows.front() relies on every caller passing
  // at least one row, which each test here does.
  if (std::getenv("KIV_SHOW_TABLES") != nullptr) {
    std::printf("%s: %zu rows, %d differ from Go\n", rows.front().op.c_str(), rows.size(), differ);
  }
}

// Texts built from `atoms`: every one of up to `max_len` atoms when `all`, else `count` at
// random.
std::vector<std::string> Texts(const std::vector<std::string>& atoms, int max_len, int count, std::mt19937& rng) {
  std::vector<std::string> out;
  // Lengths are uniform from 0 to max_len atoms, so empty texts occur; atoms must be non-empty, or
  // pick's upper bound wraps.
  std::uniform_int_distribution<int> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  for (int i = 0; i < count; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s += atoms[pick(rng)];
    out.push_back(s);
  }
  return out;
}

// Pairs of case partners, letters with special folds, bytes that are not valid UTF-8, a separator,
// a dot, a digit and an emoji, so folding and matching are compared across valid and broken text
// alike.
const std::vector<std::string> kLetters = {
    "a", "A", "s", "S", "k", "K", "é", "É", "ß", "ẞ", "σ", "Σ", "ς", "ж", "Ж", "ſ", "K" /* Kelvin */, "Å" /* Angstrom */,
    "å", "İ", "i", "I", "ı", "µ", "μ", "Μ", "ǅ", "ǆ", "Ǆ", "Ω" /* Ohm */, "ω", "\xff", "\xfe", "\xef\xbf\xbd", "\xc3",
    "\xed\xa0\x80" /* surrogate */, "/", ".", "1", "😀"};

TEST(GoReference, NameMatchingAgrees) {
  // A fixed seed draws the same corpus on every run, so a disagreement reproduces.
  std::mt19937 rng(20240601);
  const std::vector<std::string> pattern_atoms = {"*", "?", "\\", "[", "]", "^", "-", "a", "b", "é", "\xff", "/",
                                                  ".", "[a-c]", "[^a]", "\\*", "ſ", "[é-ж]", "[\\]]", "**"};
  const std::vector<std::string> name_atoms = {"a", "b", "é", "\xff", "/", ".", "*", "[", "]", "^", "-", "ab", "ſ", "ж"};
  const auto patterns = Texts(pattern_atoms, 4, 12000, rng);
  // Patterns and names are paired by index; the escaped parts below reuse the first 6000 names.
  const auto names = Texts(name_atoms, 4, 12000, rng);
  // Name criteria as the policy rules escape them.
  const std::vector<std::string> part_atoms = {"*", "?", "[", "]", "^", "a", "b", ".", "é", " ", "txt", "[a]"};
  const auto parts = Texts(part_atoms, 5, 6000, rng);

  std::vector<Row> rows;
  int shapes_differ = 0;
  auto add = [&](const std::string& p, const std::string& n) {
    const MatchResult m = MatchName(p, n);
    // The prepared form of the pattern must decide every name alike.
    if (NamePattern(p).Match(n) != m && shapes_differ++ < 10) {
      ADD_FAILURE() << "prepared pattern " << Shown(p) << " differs on " << Shown(n);
    }
    // For a bad pattern the row expects Go's error text verbatim, so our answer spells it exactly.
    rows.push_back({"match", p, n,
                    m == MatchResult::kBadPattern ? "error: syntax error in pattern"
                                                  : (m == MatchResult::kMatched ? "true" : "false")});
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) add(patterns[i], names[i]);
  // Escaped criteria go back in as patterns, checking that escaping leaves each criterion meaning
  // to Go what it means here.
  for (std::size_t i = 0; i < parts.size(); ++i) add(EscapeNamePattern(parts[i]), names[i]);
  // A full cross product of edge cases: 13 patterns by 9 names gives 117 rows.
  for (const char* p : {"*", "", "a*b*c", "*.txt", "[", "[]", "[^]", "[a-]", "[-a]", "a\\", "[a", "[\xff]", "\\[a]"}) {
    for (const char* n : {"", "a", "abc", "a/b", "x.txt", "[a]", "-", "\xff", "axbxc"}) add(p, n);
  }
  // The shapes a prepared pattern decides by plain comparison, with "/" on either side.
  for (const char* p : {"abc", "ab*", "*bc", "a/*", "*/c", "*", "**", "a**", "**c", "\\*x", "x\\*", "", "a\\[b\\]*"}) {
    // 13 patterns by 12 names, 156 rows.
    for (const char* n : {"", "abc", "ab", "abcd", "xbc", "a/c", "a/b/c", "/bc", "ab/", "*x", "x*", "a[b]z"}) add(p, n);
  }
  ExpectAgreement(rows);
}

TEST(GoReference, CaseFoldingAgrees) {
  std::mt19937 rng(7);
  std::vector<Row> rows;
  auto add = [&](const std::string& a, const std::string& b) {
    rows.push_back({"fold", a, b, EqualFold(a, b) ? "true" : "false"});
  };
  // Every ordered pair of the 40 letters, each with itself too: 1600 rows.
  for (const auto& a : kLetters) {
    for (const auto& b : kLetters) add(a, b);
  }
  const auto left = Texts(kLetters, 3, 10000, rng);
  const auto right = Texts(kLetters, 3, 10000, rng);
  for (std::size_t i = 0; i < left.size(); ++i) add(left[i], right[i]);
  // Every code point that folds, against its next and the code point after that.
  for (char32_t r = 0; r < 0x20000; ++r) {
    const char32_t f = SimpleFold(r);
    if (f == r) continue;
    std::string a, b, c;
    AppendRune(a, r);
    AppendRune(b, f);
    // f + 1 is a near miss that may or may not fold with r; the row only asks that both sides
    // agree.
    AppendRune(c, f + 1);
    add(a, b);
    add(a, c);
  }
  ExpectAgreement(rows);
}

TEST(GoReference, PathCleaningAgrees) {
  std::mt19937 rng(99);
  const std::vector<std::string> atoms = {"/", "//", ".", "..", "a", "b", "./", "../", "/.", "/..", "é", "\xff"};
  std::vector<Row> rows;
  // Clean's result is hex-encoded so an empty or odd-byte result stays one readable answer line;
  // Go's line for clean must be hex as well.
  for (const auto& p : Texts(atoms, 7, 8000, rng)) rows.push_back({"clean", p, "", Hex(Clean(p))});
  for (const char* p : {"", ".", "..", "/", "//", "/..", "../..", "a/../..", "/a/b/../../..", "./a", "a/./b/", "...", "/.../"}) {
    rows.push_back({"clean", p, "", Hex(Clean(p))});
  }
  // Each random text gives a base row and a dir row.
  for (const auto& p : Texts(atoms, 5, 2000, rng)) {
    rows.push_back({"base", p, "", Hex(Base(p))});
    rows.push_back({"dir", p, "", Hex(Dir(p))});
  }
  ExpectAgreement(rows);
}

// Builds one answer line: a document-level error as "error: " and its text, else "ok" and, per
// component, " nil" for a JSON null or its fields in hex joined by slashes, then each decoder's
// error text or "-".
std::string OursDecoded(const std::string& text) {
  IntermediatePolicy ip;
  if (base::Error err = DecodeIntermediatePolicy(text, ip)) return "error: " + err.Text();
  std::string out = "ok";
  for (const auto& c : ip.Components) {
    if (!c) {
      out += " nil";
      continue;
    }
    RuleOperand operand;
    RuleOperator op;
    // Both decoders run on every component's Args whatever its Type, so each is compared on
    // operand and operator shapes alike.
    const base::Error oe = DecodeOperand(c->Args, operand);
    const base::Error pe = DecodeOperator(c->Args, op);
    out += " " + Hex(c->Type) + "/" + Hex(c->Args) + "/" + Hex(operand.Rule) + "/" + Hex(operand.Condition) + "/" +
           Hex(operand.Criteria) + "/" + Hex(op.Operator) + "/" + (oe ? "error: " + oe.Text() : "-") + "/" +
           (pe ? "error: " + pe.Text() : "-");
  }
  return out;
}

TEST(GoReference, JsonDecodingAgrees) {
  // A well-formed operand component, spliced into several texts below.
  const std::string op = R"({"type":"operand","args":{"rule":"path","condition":"includes","criteria":"/a"}})";
  std::vector<std::string> texts = {
      // Syntax.
      "", " ", "null", " null\n", "nul", "nulx", "true", "t", "tx", "fals", "1", "-", "-x", "01", "1.", "1.x", "1e",
      "1e+", "1E-5", "1.5e3", "-0", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\" 1}", "{\"a\":1,}", "{\"a\":1 \"b\":2}",
      "[1 2]", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\u12", "\"\\", "\"\t\"", "\xef\xbb\xbf{}", "{} x", "{}}", "{\"a\":",
      "\t\n\r{}\n", "\xc2\xa0{}", "{\"a\":[}", "[\"\x7f\"]", "{\"components\":[]}\x00", "{1:2}", "{\"a\":tru}",
      "{\"a\":-}", "{\"a\":1.}", "[1e]", "[\"\\u00zz\"]", "\"\\ud800\\u00\"", "[-", "[1.5", "{\"a\":nul",
      // Kinds and fields.
      "[]", "5", "\"x\"", "true", "{}", R"({"components":5})", R"({"components":{}})", R"({"components":"x"})",
      R"({"components":true})", R"({"components":null})", R"({"components":[5]})", R"({"components":["x",[]]})",
      R"({"components":[null]})", R"({"components":[null,)" + op + "]}", R"({"components":[{"type":5}]})",
      R"({"components":[{"type":{}}]})", R"({"components":[{"type":[],"args":1}]})",
      R"({"components":[{"type":null,"args":null}]})", R"({"components":[{"type":"operand","args":5}, 7]})",
      R"({"components":[{"type":5,"args":{}}, 7]})", R"({"components":[)" + op + "]}",
      R"({"components":[{"type":"operand"}]})", R"({"components":[{"type":"operand","args":[]}]})",
      R"({"components":[{"type":"operand","args":"x"}]})", R"({"components":[{"type":"operand","args":{"rule":5}}]})",
      R"({"components":[{"type":"operand","args":{"rule":"a","condition":[],"criteria":{}}}]})",
      R"({"components":[{"type":"operator","args":{"operator":true}}]})",
      R"({"components":[{"type":"operator","args":{"operator":"and","Operator":"or"}}]})",
      R"({"components":[{"type":"operand","args":{"RULE":"x","rule":null,"Criteria":"c","x":{"y":[1e400,-0.5e-9]}}}]})",
      // Keys in any case, folded keys, escaped keys, unknown and duplicate keys.
      R"({"COMPONENTS":[{"TYPE":"operand","ARGS":{}}]})", "{\"component\xc5\xbf\":[{\"type\":\"x\",\"arg\xc5\xbf\":1}]}",
      R"({"\u0063omponents":[{"typ\u0065":"x"}]})", R"({"components":[{"Type":"a","type":"b"}]})",
      R"({"components":[{"type":"a"}],"components":null})", R"({"components":null,"components":[{"type":"a"}]})",
      R"({"components":[{"type":"a"}],"components":[]})", R"({"x":1,"components":[],"y":{"components":5}})",
      "{\"comp\xe2\x84\xaaonents\":[]}", "{\"components \":5}", "{\"Components\":[{\"type\":\"\xc3\x28\"}]}",
      // Strings.
      "{\"components\":[{\"type\":\"\xff\xfe\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\"}]}",
      R"({"components":[{"type":"\ud800"}]})", R"({"components":[{"type":"\ud800\u0041"}]})",
      R"({"components":[{"type":"\ud83d\ude00"}]})", R"({"components":[{"type":"\udc00\ud800\ud800\udc00"}]})",
      R"({"components":[{"type":"\"\\\/\b\f\n\r\t\u00e9\u0000"}]})",
      R"({"components":[{"type":"operand","args":{"criteria":"\ud800x\u2028<>&"}}]})",
  };
  // Nesting up to the limit of 10000 and one beyond it.
  for (const int n : {9997, 9998}) {
    // The object, the components array and the component add three levels, so 9997 brackets reach
    // a depth of exactly 10000 and 9998 reach 10001.
    texts.push_back(R"({"components":[{"type":"operand","args":)" + std::string(n, '[') + std::string(n, ']') + "}]}");
  }
  std::vector<Row> rows;
  // JSON rows carry one input; b stays empty and is not written to the corpus.
  for (const auto& t : texts) rows.push_back({"json", t, "", OursDecoded(t)});
  ExpectAgreement(rows);
}

}  // namespace
}  // namespace policyrules

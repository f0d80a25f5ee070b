/*
 * Checks base::Sprintf, Sprintln and GoDuration against exact wanted texts. Task reaches the
 * custom-type path through a GoFormat found by argument-dependent lookup. Each table row holds the
 * produced text beside the wanted one, so one EXPECT_EQ loop compares them all.
 */
#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

namespace base {
namespace {

struct Task {
  int id;
  std::string name;
};
// Found by argument-dependent lookup because it sits in Task's namespace; plus picks the
// field-named form that %+v asks for, and calling Sprintf inside it shows that formatting nests.
void GoFormat(std::string& out, const Task& t, bool plus) {
  out += plus ? Sprintf("{id:%d name:%s}", t.id, t.name) : Sprintf("{%d %s}", t.id, t.name);
}

TEST(GofmtTest, VerbsAndWidthsRenderAsGoDoes) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  // Each got text is built while the array is built, so a failure prints only the two texts. The
  // wanted text is the spec: extra arguments, for example, are listed in order with their type
  // names, as in "%!(EXTRA string=x, int=2)".
  const Case cases[] = {
      {Sprintf("%v %d %s", 42, -7, "x y"), "42 -7 x y"},
      {Sprintf("%x %X %#x", 255u, 255, 255), "ff FF 0xff"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 5), "   42|42   |-0042|+5"},
      {Sprintf("%8s|%-4s|%.2s", "ab", "ab", "héllo"), "      ab|ab  |hé"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%q", "a\"b\n\t\\ é\x01\xff"), "\"a\\\"b\\n\\t\\\\ é\\x01\\xff\""},
      {Sprintf("%x", std::string("AZ")), "415a"},
      {Sprintf("%v %v %v", 1.5, 1000000.0, 123456.0), "1.5 1e+06 123456"},
      {Sprintf("%v %.2f %f", 0.00001, 3.14159, 2.0), "1e-05 3.14 2.000000"},
      {Sprintf("%v %v %v", 1500ms, 2min + 3s, 350us), "1.5s 2m3s 350\u00b5s"},
      {Sprintf("%v|%s", Error(), Error::New("boom")), "<nil>|boom"},
      {Sprintf("%v %+v", Task{1, "a"}, Task{1, "a"}), "{1 a} {id:1 name:a}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(3)), "<nil> 3"},
      {Sprintf("%v", std::vector<std::uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("100%% %c", 'A'), "100% A"},
      {Sprintf("%c%c|%q", 0xE9, 0xD800, 0x110000), "\u00e9\ufffd|'\ufffd'"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, "x", 2), "1%!(EXTRA string=x, int=2)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GofmtTest, ArgumentTextIsNeverInterpreted) {
  EXPECT_EQ(Sprintf("%s", "%d %s %%"), "%d %s %%");
  // Sprintln takes no format, so "%d" here is a plain value. It is joined to the others by single
  // spaces, and the nil Error prints "<nil>".
  EXPECT_EQ(Sprintln("%d", 5, Error()), "%d 5 <nil>");
}

TEST(GofmtTest, DurationFormsMatchGo) {
  using std::chrono::nanoseconds;
  // Each pair is a nanosecond count and its Go text; e.g. 4 minutes plus 5 seconds is
  // 245'000'000'000 ns and prints "4m5s", with no hours part below an hour.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},           {1, "1ns"},          {1100, "1.1\u00b5s"},
      {2'200'000, "2.2ms"}, {3'300'000'000, "3.3s"}, {4 * 60'000'000'000LL + 5'000'000'000LL, "4m5s"},
      {3600'000'000'000LL, "1h0m0s"}, {-1'500'000'000, "-1.5s"},
  };
  // Streaming ns makes a failure name the count that produced it.
  for (const auto& [ns, want] : cases) EXPECT_EQ(GoDuration(nanoseconds(ns)), want) << ns;
}

}  // namespace
}  // namespace base

/*
 * Tests for Controls, the rule table that turns written command text into failures, kills, holds,
 * free-space figures and attribute value overrides, queried by operation, path and attribute name.
 * Each test applies commands through Apply, which returns an empty string on success, then asks
 * Check what a given operation should get: 0 to go ahead, a negative errno, or
 * Controls::kKillCaller. The hold test runs Check on a second thread and watches Describe to see
 * when that thread is parked at a gate.
 */
#include "controls.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

namespace wuqfs {
namespace {

TEST(Controls, FailRuleMatchesOperationPathAndAttributeName) {
  Controls c;
  // A bare number such as 28 is accepted as the error value itself, as the ENOSPC expectation
  // shows, and "*" matches any path.
  ASSERT_EQ(c.Apply("fail setxattr /V/f EIO name=b\nfail unlink * 28"), "");
  EXPECT_EQ(c.Check("setxattr", "/V/f", "b"), -EIO);
  // The rule names attribute b, so another attribute on the same path passes.
  EXPECT_EQ(c.Check("setxattr", "/V/f", "a"), 0);
  EXPECT_EQ(c.Check("setxattr", "/V/g", "b"), 0);
  EXPECT_EQ(c.Check("unlink", "/anything"), -ENOSPC);
  EXPECT_EQ(c.Check("rename", "/V/f"), 0);
}

TEST(Controls, CountedRuleExpires) {
  Controls c;
  // count=2 lets the rule fire twice; the third matching write is no longer failed.
  ASSERT_EQ(c.Apply("fail write /V/f EAGAIN count=2"), "");
  EXPECT_EQ(c.Check("write", "/V/f"), -EAGAIN);
  EXPECT_EQ(c.Check("write", "/V/f"), -EAGAIN);
  EXPECT_EQ(c.Check("write", "/V/f"), 0);
}

TEST(Controls, PatternsSkipsAndKillRules) {
  Controls c;
  // As the checks below show, "*" and "?" match any run of characters and one character, and "."
  // is literal. skip=1 lets the first matching call pass.
  ASSERT_EQ(c.Apply("fail create /V/d/.*.tmp EIO\nkill setxattr /V/?/f name=n skip=1 count=1"), "");
  EXPECT_EQ(c.Check("create", "/V/d/.x.tmp"), -EIO);
  EXPECT_EQ(c.Check("create", "/V/d/x.tmp"), 0);
  EXPECT_EQ(c.Check("create", "/V/e/.x.tmp"), 0);
  EXPECT_EQ(c.Check("setxattr", "/V/a/f", "n"), 0);  // skipped
  // A call that does not match the rule uses up neither skip nor count.
  EXPECT_EQ(c.Check("setxattr", "/V/a/f", "m"), 0);  // another name, not counted
  EXPECT_EQ(c.Check("setxattr", "/V/b/f", "n"), Controls::kKillCaller);
  EXPECT_EQ(c.Check("setxattr", "/V/b/f", "n"), 0);  // spent
  // Describe lists errors by number, drops an exhausted skip and keeps a spent rule with count=0.
  EXPECT_EQ(c.Describe(), "fail create /V/d/.*.tmp 5\nkill setxattr /V/?/f name=n count=0\n");
}

TEST(Controls, BadCommandChangesNothing) {
  Controls c;
  for (const char* bad : {"fail nosuchop /V EIO", "fail unlink /V ENOTANERRNO", "freespace V lots",
                          "value /V n 0g", "fail unlink /V EIO count=-1", "kill unlink /V skip=x", "kill unlink",
                          "hello"}) {
    // Each bad line follows a good one; the whole text is refused, so the good rule must not be
    // applied either.
    EXPECT_NE(c.Apply(std::string("fail unlink /V/x EIO\n") + bad), "") << bad;
    EXPECT_EQ(c.Check("unlink", "/V/x"), 0) << bad;
  }
}

TEST(Controls, FreeSpaceValuesAndClear) {
  Controls c;
  ASSERT_EQ(c.Apply("freespace VOL1 4096\nvalue /VOL1/f velmark.kbpstat fffe0100"), "");
  EXPECT_EQ(c.FreeSpace("VOL1"), 4096u);
  EXPECT_EQ(c.FreeSpace("VOL2"), std::nullopt);
  EXPECT_EQ(c.ValueOverride("/VOL1/f", "velmark.kbpstat"), std::string("\xff\xfe\x01\x00", 4));
  ASSERT_EQ(c.Apply("clear"), "");
  EXPECT_EQ(c.FreeSpace("VOL1"), std::nullopt);
  EXPECT_EQ(c.ValueOverride("/VOL1/f", "velmark.kbpstat"), std::nullopt);
}

// Waits (bounded) until the control file shows an operation held at `gate`.
bool Held(Controls& c, const std::string& gate) {
  // At most 2000 polls 5 ms apart, about 10 seconds, before the wait gives up.
  for (int i = 0; i < 2000; ++i) {
    if (c.Describe().find("held " + gate + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Controls, HoldWaitsForItsGateOnceAfterTheSkippedOperations) {
  Controls c;
  ASSERT_EQ(c.Apply("hold read /V/f g1 skip=1\nhold setxattr /V/f g2 name=.cbvsig\nfail read /V/f EIO"), "");
  // The first read is skipped by the hold, so it falls through to the later fail rule.
  EXPECT_EQ(c.Check("read", "/V/f"), -EIO) << "the skipped read passes, to the failure rule";
  EXPECT_EQ(c.Check("setxattr", "/V/f", "other"), 0) << "another attribute name passes";
  // The second matching read is held; it runs on its own thread because Check blocks until the
  // gate opens.
  auto held = std::async(std::launch::async, [&] { return c.Check("read", "/V/f"); });
  ASSERT_TRUE(Held(c, "g1"));
  // Still blocked 50 ms later, so the hold does keep it.
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(c.Check("read", "/V/g"), 0) << "another path passes";
  ASSERT_EQ(c.Apply("open g1"), "");
  EXPECT_EQ(held.get(), -EIO) << "once let go, the operation goes on as usual";
  EXPECT_EQ(c.Describe().find("held g1"), std::string::npos);
  // The hold is used up; a further read meets only the fail rule.
  EXPECT_EQ(c.Check("read", "/V/f"), -EIO) << "a hold picks one operation only";

  // A clear lets what is held go.
  auto cleared = std::async(std::launch::async, [&] { return c.Check("setxattr", "/V/f", ".cbvsig"); });
  ASSERT_TRUE(Held(c, "g2"));
  ASSERT_EQ(c.Apply("clear"), "");
  // The held setxattr has no fail rule behind it, so after the clear it returns 0.
  EXPECT_EQ(cleared.get(), 0);
  // A gate opened before its operation comes holds nothing.
  ASSERT_EQ(c.Apply("hold unlink * g3\nopen g3"), "");
  EXPECT_EQ(c.Check("unlink", "/V/f"), 0);
  // A hold names a known operation and a skip that is not negative, like fail rules do.
  EXPECT_NE(c.Apply("hold nosuchop /V/f g"), "");
  EXPECT_NE(c.Apply("hold read /V/f g skip=-1"), "");
}

}  // namespace
}  // namespace wuqfs

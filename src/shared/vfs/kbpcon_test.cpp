/*
 * Tests the parser against fixed outputs, then runs RunKbpcon against shell scripts written as
 * kbpcon under a temporary root. The fixture pins $PATH so the script in the root's /usr/sbin is
 * the first kbpcon found, and it restores the caller's $PATH afterwards.
 */
#include "shared/vfs/kbpcon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/manage/manage_testing.h"

namespace vfs {
namespace {

using manage::testing::TempRoot;

// Each case pins one rule of ParseShadowMountPoint, and SCOPED_TRACE names the case that fails.
TEST(KbpconTest, ShadowMountPointFromOutput) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"continued line", "Volume VOL1\n\tShadow Mount point: /media/wuq/SH1\n\tStatus: ok\n", "/media/wuq/SH1"},
      {"no shadow", "Volume VOL1\n\tStatus: ok\n", std::nullopt},
      {"KIV shadow wins over a shadow", "Shadow Mount point: A B\nKIV Shadow Mount point: X\n", std::nullopt},
      {"null is a value", "V\n\tShadow Mount point: (null)\n\tx", "(null)"},
      {"the last one wins", "Shadow Mount point: A Shadow Mount point: B C", "B"},
      {"value token runs to the next blank", "Shadow Mount point: X\nNext line", "X\nNext"},
      {"too few tokens", "Shadow Mount point:", std::nullopt},
      {"two blanks break the sequence", "Shadow  Mount point: X y", std::nullopt},
      {"lower case", "shadow mount point: X y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseShadowMountPoint(c.output), c.want);
  }
}

class KbpconRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    // Folders of the search path lie under the root; the stand-in is the first kbpcon found, and
    // the tools it runs come from the real /usr/bin.
    ::setenv("PATH", "/opt/none:/usr/sbin:/usr/bin:/bin", 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  // A stand-in command under the root's /usr/sbin.
  void Command(const std::string& script) { root_.Write("/usr/sbin/kbpcon", "#!/bin/sh\n" + script, 0755); }

  TempRoot root_;
  std::string saved_path_;
};

TEST_F(KbpconRunTest, RunsWithVolumeArgumentsAndDummyInput) {
  // The script prints its arguments and its standard input, then a continued shadow line, then a
  // line on standard error; the expected text shows argv[0] as the full path, "VOL 1" kept as one
  // argument, and no error line.
  Command("printf '%s|' \"$0\" \"$@\"; cat; printf '\\n\\tShadow Mount point: X\\n'; echo err >&2\n");
  auto out = RunKbpcon("VOL 1");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, root_.Path("/usr/sbin/kbpcon") + "|volume|VOL 1|dummy reader\n\tShadow Mount point: X\n");
}

// Covers a non-zero exit, death by signal, a missing file, and a file without execute bits, which
// the search skips, so it too fails.
TEST_F(KbpconRunTest, FailuresAreErrors) {
  Command("echo Shadow Mount point: X y; exit 3\n");
  auto out = RunKbpcon("VOL1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "exit status 3");

  Command("kill -9 $$\n");
  EXPECT_EQ(RunKbpcon("VOL1").error().Text(), "signal: killed");

  std::filesystem::remove(root_.Path("/usr/sbin/kbpcon"));
  EXPECT_EQ(RunKbpcon("VOL1").error().Text(), "exec: \"kbpcon\": executable file not found in $PATH");
  root_.Write("/usr/sbin/kbpcon", "not executable", 0644);
  EXPECT_FALSE(RunKbpcon("VOL1"));
}

}  // namespace
}  // namespace vfs

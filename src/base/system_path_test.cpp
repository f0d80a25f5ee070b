/*
 * Checks that SystemPath prefixes an absolute path with KIV_ROOT only when that variable is set
 * and non-empty, joining the two without a doubled slash.
 */
#include "base/system_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(SystemPathTest, RelocatesUnderKivRootOnlyWhenSet) {
  unsetenv("KIV_ROOT");
  EXPECT_EQ(SystemPath("/etc/mtab"), "/etc/mtab");
  setenv("KIV_ROOT", "", 1);
  EXPECT_EQ(SystemPath("/etc/mtab"), "/etc/mtab");
  setenv("KIV_ROOT", "/tmp/root/", 1);
  EXPECT_EQ(SystemPath("/etc/mtab"), "/tmp/root/etc/mtab");
  unsetenv("KIV_ROOT");
}

}  // namespace
}  // namespace base

/*
 * Checks that an absent key and one set to "" both read as empty, that keys are case-sensitive,
 * that erasing an unknown key changes nothing, and that concurrent writers and readers see only
 * whole values.
 */
#include "shared/vfs/secondary_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vfs {
namespace {

TEST(SecondaryCacheTest, GetGivesWhatWasSetOrEmpty) {
  SecondaryNameCache cache;
  EXPECT_EQ(cache.Get("VOL1"), "");
  cache.Set("VOL1", "VOL1_KIV");
  EXPECT_EQ(cache.Get("VOL1"), "VOL1_KIV");
  EXPECT_EQ(cache.Get("vol1"), "");
  cache.Set("VOL1", "");
  EXPECT_EQ(cache.Get("VOL1"), "");
  EXPECT_EQ(&VolumeSecondaryNameCache(), &VolumeSecondaryNameCache());
}

TEST(SecondaryCacheTest, EraseForgetsOnlyThatPrimary) {
  SecondaryNameCache cache;
  cache.Set("VOL1", "VOL1SEC");
  cache.Set("VOL2", "VOL2SEC");
  cache.Erase("VOL1");
  cache.Erase("NOSUCH");
  EXPECT_EQ(cache.Get("VOL1"), "");
  EXPECT_EQ(cache.Get("VOL2"), "VOL2SEC");
}

TEST(SecondaryCacheTest, ReadersAndWritersRunTogether) {
  SecondaryNameCache cache;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "V" + std::to_string(i % 50);
        if (t % 2 == 0) {
          cache.Set(key, key + "_KIV");
        } else {
          std::string got = cache.Get(key);
          // A reader may run before any writer has set its key, so an empty result is accepted
          // alongside the full value.
          ASSERT_TRUE(got.empty() || got == key + "_KIV");
        }
      }
    });
  }
  // Destroying the jthreads joins them all, so every writer has set V0 through V49 before the
  // final check.
  threads.clear();
  EXPECT_EQ(cache.Get("V7"), "V7_KIV");
}

}  // namespace
}  // namespace vfs

// One decoded policy evaluated by many threads at once, as the file workers of a run do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "shared/policyrules/policyrules.h"
#include "shared/policyrules/test_util.h"

namespace policyrules {
namespace {

using testing::Operand;
using testing::Operator;
using testing::PolicyText;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86400;

TEST(PolicyEvaluate, OnePolicyServesManyThreads) {
  Policy p;
  ASSERT_FALSE(p.UnmarshalJSON(PolicyText({Operand("directoryPath", "includes", "/docs"),
                                           Operand("fileName", "match", "*.pdf"), Operator("and"),
                                           Operand("modificationAge", "greaterThanOrEqualTo", "1"), Operator("and")})));
  // All eight threads share this one Policy and this one FakeClock by reference.
  base::FakeClock clock{base::Clock::TimePoint(std::chrono::seconds(kNow))};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // (i + t) alternates the file, so each thread sees both outcomes in its own order.
        // "/DOCS/a" lies in "/docs" because folders compare without case, and 2 days passes the
        // 1-day age.
        const bool in_docs = (i + t) % 2 == 0;
        const FileMetaData facts{.FolderPath = in_docs ? "/DOCS/a" : "/other",
                                 .FileName = "x.pdf",
                                 .ModifiedTime = kNow - 2 * kDay};
        auto got = p.Evaluate(facts, clock);
        // An error and a wrong answer both count; the counter is atomic because every thread adds
        // to it.
        if (!got || *got != in_docs) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace policyrules

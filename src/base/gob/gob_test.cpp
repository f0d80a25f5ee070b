#include "base/gob/gob.h"
#include <gtest/gtest.h>
namespace {
struct Pol { std::string Name; std::uint16_t Version = 0; std::string RuleGroup; };
GOB_STRUCT(Pol, Name, Version, RuleGroup);
TEST(Gob, Smoke) {
  gob::Encoder e; std::string out;
  Pol p{"a", 2, "r"};
  ASSERT_FALSE(e.Encode(out, p));
  gob::MemorySource src(out); gob::Decoder d(&src);
  Pol q; ASSERT_FALSE(d.Decode(q));
  EXPECT_EQ(q.Name, "a");
}
}

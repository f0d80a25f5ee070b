#include "clients/jex/agents/jobctl/primary_claims.h"

#include <gtest/gtest.h>

#include <string>

namespace agents {
namespace {

// Runs of every kind share a primary; a tier change of it waits for none of them and is
// refused, naming them; while a change holds the primary no run starts; other volumes are not
// touched; names meet without case; a claim given back (also by a move) frees the primary.
TEST(PrimaryClaimsTest, RunsAndTierChangesOfOnePrimaryNeverMeet) {
  PrimaryClaims claims;
  struct Case {
    PrimaryWork work;
    const char* named;
  };
  for (const Case& c : {Case{PrimaryWork::kMigration, "1 migration"}, Case{PrimaryWork::kRecall, "1 recall"},
                        Case{PrimaryWork::kMoveOnModify, "1 move-on-modify"}, Case{PrimaryWork::kFlip, "1 flip"}}) {
    SCOPED_TRACE(c.named);
    std::optional<PrimaryClaim> run = claims.TryRun("VOL1", c.work);
    ASSERT_TRUE(run && run->Held());
    base::Result<PrimaryClaim> refused = claims.TryChange("vol1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string("volume vol1 has work in progress (") + c.named + ")");
    EXPECT_TRUE(claims.TryChange("VOL2")) << "another volume is free";
    PrimaryClaim moved = std::move(*run);
    EXPECT_FALSE(run->Held());
    EXPECT_FALSE(claims.TryChange("VOL1"));
    moved.Release();
    base::Result<PrimaryClaim> change = claims.TryChange("Vol1");
    ASSERT_TRUE(change);
    EXPECT_FALSE(claims.TryRun("VOL1", c.work)) << "no run starts during the change";
    EXPECT_FALSE(claims.TryChange("VOL1")) << "nor a second change";
    EXPECT_EQ(claims.Count("VOL1", PrimaryWork::kTierChange), 1u);
  }
  EXPECT_EQ(claims.Count("VOL1", PrimaryWork::kTierChange), 0u);
  auto a = claims.TryRun("VOL1", PrimaryWork::kMigration);
  auto b = claims.TryRun("VOL1", PrimaryWork::kMigration);
  auto r = claims.TryRun("VOL1", PrimaryWork::kRecall);
  ASSERT_TRUE(a && b && r);
  EXPECT_EQ(claims.TryChange("VOL1").error().Text(), "volume VOL1 has work in progress (2 migration, 1 recall)");
}

}  // namespace
}  // namespace agents

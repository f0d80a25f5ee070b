// File-event epochs of shadow-volume runs on a wuqfs volume's FileEvents.xml, and the tier
// status notice to lmqsim.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/migrate/dispatcher_epochs.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/httpclient/auth_token.h"
#include "shared/manage/file_event.h"
#include "tests/migration/manage_control.h"
#include "tests/migration/migration_env.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTierUpdate = "/api/v1/policy/pxttiers/agent_update_pxt_tier";

class PxtEpochs : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = migtest::Env::Start();
    shadow_ = env_->SecondaryRoot();
  }
  // Whether the file system lists `epoch` as active on the shadow volume now.
  bool Active(const std::string& epoch) {
    auto list = manage::DoFileEvent("", manage::kListEpochs, migtest::kSecondary, "");
    EXPECT_TRUE(list) << list.error().Text();
    return list && manage::IsEpochActive(*list, epoch);
  }

  std::unique_ptr<migtest::Env> env_;
  std::string shadow_;
};

TEST_F(PxtEpochs, EachStartOpensANewActiveEpochThatRemoveEnds) {
  auto first = StartEpoch(shadow_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = StartEpoch(shadow_);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*first, "1");
  EXPECT_EQ(*second, "2");
  EXPECT_TRUE(Active(*first));
  EXPECT_TRUE(Active(*second));

  EXPECT_FALSE(RemoveEpoch(shadow_, *first));
  EXPECT_FALSE(Active(*first));
  EXPECT_TRUE(Active(*second));
  // A trailing slash of the mount path names the same volume.
  EXPECT_FALSE(RemoveEpoch(shadow_ + "/", *second));
  EXPECT_FALSE(Active(*second));
}

TEST_F(PxtEpochs, TheIntervalIsTheFileSystemsOrFourteenDays) {
  EXPECT_EQ(GetInactiveEpochInterval(shadow_), 1209600);
  migtest::ManageControl(env_->Fs(), "interval 600");
  EXPECT_EQ(GetInactiveEpochInterval(shadow_), 600);
  struct Case {
    const char* control;
    std::string mount;
  } cases[] = {{"fail getInactiveEpochInterval 1", shadow_},
               {"garble getInactiveEpochInterval 1", shadow_},
               {"", env_->Fs().MountPoint() + "/NOVOL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (*c.control) {
      migtest::ManageControl(env_->Fs(), c.control);
    }
    EXPECT_EQ(GetInactiveEpochInterval(c.mount), 1209600);
  }
  EXPECT_EQ(GetInactiveEpochInterval(shadow_), 600);
}

TEST_F(PxtEpochs, AStartThatFailsOpensNoEpochAndReportsAnError) {
  const std::string unlisted = env_->Fs().MountPoint() + "/NOVOL";
  auto missing = StartEpoch(unlisted);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "\"" + unlisted + "\" is not a valid WUQ volume");
  EXPECT_EQ(RemoveEpoch(unlisted, "1").Text(), "\"" + unlisted + "\" is not a valid WUQ volume");

  for (const char* control : {"fail startEventEpoch 1", "garble startEventEpoch 1"}) {
    SCOPED_TRACE(control);
    migtest::ManageControl(env_->Fs(), control);
    EXPECT_FALSE(StartEpoch(shadow_));
  }
  auto list = manage::DoFileEvent("", manage::kListEpochs, migtest::kSecondary, "");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->find("<epoch"), std::string::npos) << *list;
}

TEST_F(PxtEpochs, KeepAlivePingsAtHalfTheIntervalAndEndsWhenTheEpochIsGone) {
  migtest::ManageControl(env_->Fs(), "interval 100");
  auto epoch = StartEpoch(shadow_);
  ASSERT_TRUE(epoch);
  base::FakeClock clock;
  std::thread keeper([&] { ManageEpoch(shadow_, *epoch, CurrentEnv().shutdown, clock); });

  // Each cycle waits 50 s, then lists and pings: 60 s after each ping the epoch is still
  // active, although 120 s have passed since its start.
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    clock.AwaitSleepers(1);  // in its wait: the previous ping is done
    migtest::ManageControl(env_->Fs(), "advance 60");
    EXPECT_TRUE(Active(*epoch));
    clock.Advance(50s);
  }

  // A failed list is logged and the loop goes on to the next cycle, whether the reply is not
  // XML or reports a failed result: neither says the epoch is gone.
  for (const char* failure : {"garble listEpochs 1", "fail listEpochs 1"}) {
    SCOPED_TRACE(failure);
    clock.AwaitSleepers(1);
    migtest::ManageControl(env_->Fs(), failure);
    clock.Advance(50s);
    clock.AwaitSleepers(1);
    EXPECT_TRUE(Active(*epoch));
  }

  // Removed (as by the flip): the next cycle finds it inactive and the keep-alive ends.
  ASSERT_FALSE(RemoveEpoch(shadow_, *epoch));
  clock.Advance(50s);
  keeper.join();
}

TEST_F(PxtEpochs, AnEpochDroppedByTheFileSystemEndsItsKeepAlive) {
  migtest::ManageControl(env_->Fs(), "interval 100");
  auto epoch = StartEpoch(shadow_);
  ASSERT_TRUE(epoch);
  base::FakeClock clock;
  std::thread keeper([&] { ManageEpoch(shadow_, *epoch, CurrentEnv().shutdown, clock); });
  clock.AwaitSleepers(1);
  migtest::ManageControl(env_->Fs(), "advance 101");  // not pinged within the interval: dropped
  EXPECT_FALSE(Active(*epoch));
  clock.Advance(50s);
  keeper.join();
}

TEST_F(PxtEpochs, TierNoticeCarriesTheTierIdAndTheEpochAsTexts) {
  httpclient::AuthToken().Store("pxt-token");
  AdditionalInfo extras;
  extras.ShadowVolume = shadow_;
  extras.Primary = migtest::kPrimary;
  extras.Epoch = "5";
  EXPECT_FALSE(UpdatePXTData("12", extras));
  auto reqs = env_->Sim().Requests(kTierUpdate);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], R"({"id":"12","epoch":"5"})");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"][0], "pxt-token");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"][0], "application/json");
}

TEST_F(PxtEpochs, ARefusedTierNoticeIsNotResent) {
  AdditionalInfo extras;
  extras.Epoch = "7";
  for (int status : {500, 503}) {
    SCOPED_TRACE(status);
    env_->Sim().ClearRequests();
    env_->Sim().Script(kTierUpdate, {{{"status", status}, {"body", "no such tier"}}});
    EXPECT_TRUE(UpdatePXTData("3", extras));
    EXPECT_EQ(env_->Sim().Requests(kTierUpdate).size(), 1u);
  }
}

}  // namespace
}  // namespace agents
